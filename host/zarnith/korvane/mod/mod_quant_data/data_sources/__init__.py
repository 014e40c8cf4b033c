"""Quant-data sources (the native deferred_quote module is installed here)."""
