"""Engine data objects: bars and ticks."""
