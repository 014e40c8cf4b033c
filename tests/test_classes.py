"""Class statements of the compiled modules: base resolution through
__mro_entries__, the metaclass choice, __prepare__ and the order of the class
namespace, and the metaclass call.  Each case swaps the engine's base class for
one that records what the class statement does, in a scratch copy of the tree."""
import json

import pytest

LEDGER = "zarnith.korvane.mod.mod_fund.data.payout_ledger"
QUOTE = "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote"
STORE_FILE = "zarnith/korvane/data/base_data_source/storage_interface.py"
TICK_FILE = "zarnith/korvane/model/tick.py"

pytestmark = pytest.mark.compiled("the frame's class statements")

RECORDING_BASE = '''
import json as _json

class _Namespace(dict):
    def __init__(self):
        super().__init__()
        self.order = []

    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)


class _Meta(type):
    log = []

    @classmethod
    def __prepare__(mcs, name, bases, **kwargs):
        mcs.log.append(["prepare", name, [b.__name__ for b in bases], sorted(kwargs)])
        return _Namespace()

    def __new__(mcs, name, bases, ns, **kwargs):
        mcs.log.append(["new", name, [b.__name__ for b in bases], type(ns).__name__, ns.order, sorted(kwargs)])
        return super().__new__(mcs, name, bases, dict(ns))


class {name}(metaclass=_Meta):
    subclasses = []

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        {name}.subclasses.append(cls.__name__)
'''


def replace_base(tree, file, name, source):
    path = tree / file
    text = path.read_text()
    start = text.index(f"class {name}")
    path.write_text(text[:start] + source.replace("{name}", name))


@pytest.mark.parametrize(
    "module, file, base, expected_order",
    [
        (
            LEDGER,
            STORE_FILE,
            "AbstractDividendStore",
            ["__module__", "__qualname__", "__doc__", "DATA_TYPE", "__init__", "get_dividend"],
        ),
        (
            QUOTE,
            TICK_FILE,
            "TickObject",
            ["__module__", "__qualname__", "__init__", "_bar", "open_price", "prev_close", "prev_settlement",
             "high_limited", "low_limited"],
        ),
    ],
)
def test_prepare_namespace_order_and_metaclass_call(host_copy, python, module, file, base, expected_order):
    replace_base(host_copy, file, base, RECORDING_BASE)
    name = module.rsplit(".", 1)[1]
    out = python(
        f"""
        import json, importlib
        m = importlib.import_module("{module}")
        cls = [v for v in vars(m).values() if isinstance(v, type) and v.__module__ == "{module}"][0]
        base = getattr(m, "{base}")
        print(json.dumps([type(base).log, base.subclasses, cls.__name__, cls.__module__, cls.__qualname__,
                          type(cls).__name__, "__orig_bases__" in vars(cls)]))
        """,
        host_copy,
    )
    log, subclasses, cls_name, cls_module, qualname, meta, orig = json.loads(out)
    assert log[0][:2] == ["prepare", base] and log[1][:2] == ["new", base]  # the base class itself
    assert log[2] == ["prepare", cls_name, [base], []]
    assert log[3] == ["new", cls_name, [base], "_Namespace", expected_order, []]
    assert len(log) == 4
    assert subclasses == [cls_name]
    assert (cls_module, qualname, meta, orig) == (module, cls_name, "_Meta", False)


MRO_ENTRIES = '''
class _Real:
    pass

class _Proxy:
    def __init__(self, result):
        self.result = result
        self.seen = None

    def __mro_entries__(self, bases):
        self.seen = bases
        return self.result

{name} = _Proxy((_Real,))
'''


def test_mro_entries_replace_the_base(host_copy, python):
    replace_base(host_copy, STORE_FILE, "AbstractDividendStore", MRO_ENTRIES)
    out = python(
        f"""
        import importlib
        m = importlib.import_module("{LEDGER}")
        cls = m.LumetraPayoutLedger
        proxy = m.AbstractDividendStore
        print(cls.__bases__[0].__name__, cls.__orig_bases__ == (proxy,), proxy.seen == (proxy,))
        print(list(vars(cls))[:4])
        """,
        host_copy,
    )
    first, second = out.splitlines()
    assert first == "_Real True True"
    # type() consumes __qualname__; the rest keeps the order it was stored in
    assert second == "['__module__', '__doc__', '__orig_bases__', 'DATA_TYPE']"


@pytest.mark.parametrize(
    "result, message",
    [
        ("[_Real]", "__mro_entries__ must return a tuple"),
        (
            "(_A, _B)",
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
            "metaclasses of all its bases",
        ),
    ],
)
def test_class_statement_errors_fail_the_import(host_copy, python, result, message):
    source = MRO_ENTRIES.replace("{name} = _Proxy((_Real,))", f"{{name}} = _Proxy({result})")
    source = (
        "class _MA(type):\n    pass\n\nclass _MB(type):\n    pass\n\n"
        "class _A(metaclass=_MA):\n    pass\n\nclass _B(metaclass=_MB):\n    pass\n\n" + source
    )
    replace_base(host_copy, STORE_FILE, "AbstractDividendStore", source)
    out = python(
        f"""
        import importlib, traceback
        try:
            importlib.import_module("{LEDGER}")
        except TypeError as e:
            print(e)
            print(traceback.extract_tb(e.__traceback__)[-1].name)
        """,
        host_copy,
    )
    assert out.splitlines() == [message, f"init {LEDGER}"]


def test_most_derived_metaclass_wins(host_copy, python):
    source = '''
import abc

class _Meta(abc.ABCMeta):
    pass

class _Base(metaclass=_Meta):
    pass

class _Proxy:
    def __mro_entries__(self, bases):
        return (abc.ABC, _Base)

{name} = _Proxy()
'''
    replace_base(host_copy, STORE_FILE, "AbstractDividendStore", source)
    out = python(
        f"""
        import importlib
        m = importlib.import_module("{LEDGER}")
        print(type(m.LumetraPayoutLedger).__name__, [b.__name__ for b in m.LumetraPayoutLedger.__bases__])
        """,
        host_copy,
    )
    assert out.strip() == "_Meta ['ABC', '_Base']"
