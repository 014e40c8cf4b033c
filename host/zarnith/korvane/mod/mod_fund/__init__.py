"""Fund plug-in."""
