"""Decorators of the data client's published API."""

import functools
import time
import warnings

DEFAULT_NAMESPACE = "default"

#: Published functions: namespace -> {function name: function}.
API_REGISTRY = {}


def export_as_api(func=None, *, namespace=DEFAULT_NAMESPACE):
    """Publish a function of the data client.

    Usable bare (``@export_as_api``) or with a namespace
    (``@export_as_api(namespace="econ")``).  The function is recorded in
    ``API_REGISTRY[namespace]`` under its ``__name__`` and returned unchanged.
    """
    def publish(f):
        API_REGISTRY.setdefault(namespace, {})[f.__name__] = f
        return f

    return publish if func is None else publish(func)


def compatible_with_parm(name, value, replace):
    """Keep accepting the retired keyword ``name`` (whose default was
    ``value``) by passing it on as the keyword ``replace``.

    The retired keyword draws a DeprecationWarning; giving both raises
    TypeError.
    """
    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            if name in kwargs:
                if replace in kwargs:
                    raise TypeError(f"{func.__name__}() got both '{name}' and its replacement '{replace}'")
                warnings.warn(
                    f"'{name}' (default {value!r}) is deprecated, use '{replace}'",
                    DeprecationWarning,
                    stacklevel=2,
                )
                kwargs[replace] = kwargs.pop(name)
            return func(*args, **kwargs)

        return wrapper

    return decorator


def ttl_cache(ttl):
    """Cache a function's results by argument for ``ttl`` seconds.

    Arguments must be hashable.  The wrapper has ``cache_clear()``.
    """
    def decorator(func):
        cache = {}

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = (args, tuple(sorted(kwargs.items())))
            now = time.monotonic()
            hit = cache.get(key)
            if hit is not None and now - hit[0] < ttl:
                return hit[1]
            result = func(*args, **kwargs)
            cache[key] = (now, result)
            return result

        wrapper.cache_clear = cache.clear
        return wrapper

    return decorator
