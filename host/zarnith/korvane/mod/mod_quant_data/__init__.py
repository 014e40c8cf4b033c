"""Quant-data plug-in."""
