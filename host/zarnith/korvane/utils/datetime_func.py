"""Date conversions of the engine."""


def convert_date_to_date_int(accessor):
    """YYYYMMDD int64 Series from the ``.dt`` accessor of a datetime column
    (same index; raises for missing dates)."""
    return (accessor.year * 10000 + accessor.month * 100 + accessor.day).astype("int64")
