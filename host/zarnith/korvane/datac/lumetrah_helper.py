"""Serialisation of data-client results for the HTTP front.

Research code gets a function's Python result unchanged; the HTTP front
calls ``func.serialize(*args, **kwargs)`` for the text form made by the
function's converter.
"""

import functools

import pandas as pd


def lumetrah_serialize(converter, name=None):
    """Attach ``converter`` to a function as its ``serialize`` method.

    ``serialize`` calls the function and passes the result to
    ``converter(result, name)``, or ``converter(result)`` when ``name`` is
    None.  Calling the decorated function itself returns the plain result.
    """
    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            return func(*args, **kwargs)

        def serialize(*args, **kwargs):
            result = func(*args, **kwargs)
            return converter(result) if name is None else converter(result, name)

        wrapper.serialize = serialize
        return wrapper

    return decorator


def http_conv_list_to_csv(result, name):
    """CSV text with the single column ``name``: one line per item of a list
    result, one line for a single value, none for None."""
    if result is None:
        items = []
    elif isinstance(result, (list, tuple)):
        items = list(result)
    else:
        items = [result]
    return pd.DataFrame({name: items}).to_csv(index=False)


def http_conv_instruments(result):
    """CSV text of an instrument table; the empty string for None."""
    if result is None:
        return ""
    return result.to_csv(index=False)
