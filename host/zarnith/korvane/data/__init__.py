"""Engine data access: the data proxy and the store interfaces."""
