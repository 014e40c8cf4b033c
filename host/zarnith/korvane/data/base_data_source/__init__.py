"""Interfaces of the engine's data stores."""
