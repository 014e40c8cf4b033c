"""Research and strategy APIs."""
