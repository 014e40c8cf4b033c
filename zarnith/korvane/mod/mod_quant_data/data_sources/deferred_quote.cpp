// zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote: a tick whose
// opening, previous and limit prices come from the engine's daily bar of its
// trading day, looked up on the first read and kept once found.  Roughly the
// Python:
//
//     import datetime
//     from zarnith.korvane.environment import Environment
//     from zarnith.korvane.model.tick import TickObject
//
//     class DeferredQuote(TickObject):
//         def __init__(self, instrument, raw_tick, trading_date):
//             super(DeferredQuote, self).__init__(instrument, raw_tick)
//             self._trading_date = trading_date
//             self.__bar = None
//
//         @property
//         def _bar(self):
//             if self.__bar is None:
//                 dt = datetime.datetime.combine(self._trading_date, datetime.time(23, 59, 59))
//                 self.__bar = Environment.get_instance().data_proxy.get_bar(self.market_code, dt, frequency="1d")
//             return self.__bar
//
//         @property
//         def open_price(self):
//             return self._bar.open_price
//
//         (prev_close, prev_settlement, high_limited, low_limited alike)
#include <module_frame/frame.hpp>

using namespace mf;

namespace {

// Builds a Python class on top of TickObject whose five price getters share one cached bar per
// instance. The constructor stores the trading date and empties the cache slot; each getter then
// reads the _bar property, which fills the slot through the environment's data proxy when it is
// empty. All state lives in Python attributes on the instance, so the functions find each other's
// results by attribute name. The names and constants they use are held in S, and statements
// registers the functions when the module body runs.
struct Constants {
    Int twenty_three{23}, fifty_nine{59};

    // Python mangles __bar inside the class to _DeferredQuote__bar; here the mangled form is
    // spelled out. It must stay distinct from _bar, the read-only property that wraps this slot.
    Str DeferredQuote_name{"DeferredQuote"}, init{"__init__"}, bar{"_DeferredQuote__bar"}, bar_property{"_bar"},
        trading_date{"_trading_date"}, market_code{"market_code"};
    Str datetime_type{"datetime"}, combine{"combine"}, time{"time"};
    Str get_instance{"get_instance"}, data_proxy{"data_proxy"}, get_bar{"get_bar"};
    Str open_price{"open_price"}, prev_close{"prev_close"}, prev_settlement{"prev_settlement"},
        high_limited{"high_limited"}, low_limited{"low_limited"};
    Str daily{"1d"};

    KwNames bar_request{"frequency"};

    Global DeferredQuote{"DeferredQuote"}, datetime{"datetime"}, Environment{"Environment"},
        TickObject{"TickObject"};

    Builtin property{"property"}, super{"super"};

    Tuple end_of_day{twenty_three, fifty_nine, fifty_nine};
} S;

Ref init(Obj self, Obj instrument, Obj raw_tick, Obj trading_date) {
    // Naming the class, rather than taking the type of self, keeps a subclass from looping back
    // into this constructor.
    call(super_method(S.super, global(S.DeferredQuote), self, S.init), instrument, raw_tick);
    self.set_attr(S.trading_date, trading_date);
    // None means "not fetched yet". The slot has to exist before the first price read, because bar
    // tests it before anything else.
    self.set_attr(S.bar, none());
    return none();
}

// If get_bar returns None, the slot still looks empty and the next read asks again; an exception
// also leaves it empty.
Ref bar(Obj self) {
    if (self.attr(S.bar).is_none()) {
        Ref combine = global(S.datetime).attr(S.datetime_type).attr(S.combine);
        Ref trading_date = self.attr(S.trading_date);
        // The tuple is spread into time(23, 59, 59), so trading day D is requested as D 23:59:59.
        Ref time = call_star(global(S.datetime).attr(S.time), S.end_of_day);
        Ref dt = call(combine, trading_date, time);
        Method get_bar = method(call_method(global(S.Environment), S.get_instance).attr(S.data_proxy), S.get_bar);
        Ref code = self.attr(S.market_code);
        self.set_attr(S.bar, call(get_bar, code, dt, kw(S.bar_request, S.daily)));
    }
    return self.attr(S.bar);
}

// Goes through the property, not the slot, which may still be None. After one getter has found the
// bar, the other four reuse it.
Ref open_price(Obj self) { return self.attr(S.bar_property).attr(S.open_price); }
Ref prev_close(Obj self) { return self.attr(S.bar_property).attr(S.prev_close); }
Ref prev_settlement(Obj self) { return self.attr(S.bar_property).attr(S.prev_settlement); }
Ref high_limited(Obj self) { return self.attr(S.bar_property).attr(S.high_limited); }
Ref low_limited(Obj self) { return self.attr(S.bar_property).attr(S.low_limited); }

const Signature init_sig{"__init__", "self, instrument, raw_tick, trading_date", 9};
const Signature bar_sig{"_bar", "self", 16};
const Signature open_price_sig{"open_price", "self", 23};
const Signature prev_close_sig{"prev_close", "self", 27};
const Signature prev_settlement_sig{"prev_settlement", "self", 31};
const Signature high_limited_sig{"high_limited", "self", 35};
const Signature low_limited_sig{"low_limited", "self", 39};

MF_IMPORT_ONLY void statements(const Exec& m) {
    m.import_module("datetime");
    m.import_from("zarnith.korvane.environment", {"Environment"}, 0);
    m.import_from("zarnith.korvane.model.tick", {"TickObject"}, 0);
    // The base class is looked up here, so the TickObject import must come first.
    m.class_statement(S.DeferredQuote_name, global(S.TickObject), nullptr, [&](const ClassBody& c) {
        c.def<init>(init_sig);
        // Without the property decorator, the getters would receive a bound method instead of a
        // bar.
        c.def<bar>(bar_sig, {}, {S.property});
        c.def<open_price>(open_price_sig, {}, {S.property});
        c.def<prev_close>(prev_close_sig, {}, {S.property});
        c.def<prev_settlement>(prev_settlement_sig, {}, {S.property});
        c.def<high_limited>(high_limited_sig, {}, {S.property});
        c.def<low_limited>(low_limited_sig, {}, {S.property});
    });
}

ModuleDef module{{"deferred_quote", "zarnith.korvane.mod.mod_quant_data.data_sources.deferred_quote",
                  "zarnith/korvane/mod/mod_quant_data/data_sources/deferred_quote.cpp", statements}};

}  // namespace

// The import system finds this function by name: PyInit_ plus the module's last name component.
PyMODINIT_FUNC PyInit_deferred_quote() { return module.init(); }
