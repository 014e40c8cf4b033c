// zarnith.korvane.mod.mod_fund.data.payout_ledger: the engine's store of fund
// dividends, loaded for every fund at once and queried per fund.  Roughly the
// Python:
//
//     from functools import lru_cache
//     import zarnith.korvane.datac as lumetrac
//     from zarnith.korvane.data.base_data_source.storage_interface import AbstractDividendStore
//     from zarnith.korvane.utils.datetime_func import convert_date_to_date_int
//     from zarnith.korvane.environment import Environment
//
//     class LumetraPayoutLedger(AbstractDividendStore):
//         """基金分红信息"""
//         DATA_TYPE = [("book_closure_date", "<i8"), ("announcement_date", "<i8"),
//                      ("dividend_cash_before_tax", "<f8"), ("ex_dividend_date", "<i8"),
//                      ("payable_date", "<i8"), ("round_lot", "<f8")]
//
//         def __init__(self):
//             ins_df = lumetrac.fund.all_instruments()
//             self._env = Environment.get_instance()
//             _dividend_df = lumetrac.fund.get_dividend(ins_df.market_code.to_list())
//             if _dividend_df is None:
//                 self.dividend_df = None
//                 return
//             _dividend_df = _dividend_df.reset_index("ex_dividend_date")
//             _dividend_df["ex_dividend_date"] = convert_date_to_date_int(_dividend_df["ex_dividend_date"].dt)
//             _dividend_df["book_closure_date"] = convert_date_to_date_int(_dividend_df["book_closure_date"].dt)
//             _dividend_df["payable_date"] = convert_date_to_date_int(_dividend_df["payable_date"].dt)
//             _dividend_df["announcement_date"] = _dividend_df["book_closure_date"]
//             _dividend_df["round_lot"] = 1.0
//             _dividend_df["dividend_cash_before_tax"] = _dividend_df["dividend_before_tax"]
//             _dividend_df = _dividend_df[[name for name, _type in self.DATA_TYPE]]
//             self.dividend_df = _dividend_df
//
//         @lru_cache(2048)
//         def get_dividend(self, market_code):
//             if self.dividend_df is None:
//                 return None
//             df = self.dividend_df[self.dividend_df.index == market_code]
//             ret = df.to_records(index=False)
//             for index, row in enumerate(ret):
//                 ret[index][0] = int(self._env.data_proxy.get_next_trading_date(
//                     str(ret[index][0]), n=-1).strftime("%Y%m%d"))
//             return ret
#include <module_frame/frame.hpp>

using namespace mf;

namespace {

struct Constants {
    Float one_float{1.0};
    Int zero{0}, one{1}, cache_size{2048}, minus_one{-1};

    Str fund{"fund"}, all_instruments{"all_instruments"}, get_dividend{"get_dividend"},
        get_instance{"get_instance"}, market_code{"market_code"}, to_list{"to_list"}, reset_index{"reset_index"},
        dt{"dt"}, index{"index"}, to_records{"to_records"}, data_proxy{"data_proxy"},
        get_next_trading_date{"get_next_trading_date"}, strftime{"strftime"};
    Str env{"_env"}, dividend_df{"dividend_df"}, DATA_TYPE{"DATA_TYPE"}, LumetraPayoutLedger{"LumetraPayoutLedger"};
    Str book_closure_date{"book_closure_date"}, announcement_date{"announcement_date"},
        dividend_cash_before_tax{"dividend_cash_before_tax"}, ex_dividend_date{"ex_dividend_date"},
        payable_date{"payable_date"}, round_lot{"round_lot"}, dividend_before_tax{"dividend_before_tax"};
    Str i8{"<i8"}, f8{"<f8"};
    Str date_format{"%Y%m%d"};

    KwNames records_request{"index"};
    KwNames shift_request{"n"};

    Global lru_cache{"lru_cache"}, lumetrac{"lumetrac"}, AbstractDividendStore{"AbstractDividendStore"},
        convert_date_to_date_int{"convert_date_to_date_int"}, Environment{"Environment"};

    Builtin enumerate{"enumerate"};

    Tuple book_closure_pair{book_closure_date, i8}, announcement_pair{announcement_date, i8},
        cash_pair{dividend_cash_before_tax, f8}, ex_dividend_pair{ex_dividend_date, i8},
        payable_pair{payable_date, i8}, round_lot_pair{round_lot, f8};
} S;

// df[column] = convert_date_to_date_int(df[column].dt)
void convert_date_column(Obj df, Obj column, Site loc = Site::current()) {
    Ref convert = global(S.convert_date_to_date_int, loc);
    Ref value = call(Callee(convert, loc), df.item(column, loc).attr(S.dt, loc));
    df.set_item(column, value, loc);
}

Ref init(Obj self) {
    Ref ins_df = call_method(global(S.lumetrac).attr(S.fund), S.all_instruments);
    self.set_attr(S.env, call_method(global(S.Environment), S.get_instance));
    // The request is looked up before its argument is built, as Python evaluates a call.
    Ref request = global(S.lumetrac).attr(S.fund).attr(S.get_dividend);
    Ref codes = call_method(ins_df.attr(S.market_code), S.to_list);
    Ref dividend_df = call(request, codes);
    if (dividend_df.is_none()) {
        self.set_attr(S.dividend_df, none());
        return none();
    }
    dividend_df = call_method(dividend_df, S.reset_index, S.ex_dividend_date);
    convert_date_column(dividend_df, S.ex_dividend_date);
    convert_date_column(dividend_df, S.book_closure_date);
    convert_date_column(dividend_df, S.payable_date);
    dividend_df.set_item(S.announcement_date, dividend_df.item(S.book_closure_date));
    dividend_df.set_item(S.round_lot, S.one_float);
    dividend_df.set_item(S.dividend_cash_before_tax, dividend_df.item(S.dividend_before_tax));
    Ref layout = self.attr(S.DATA_TYPE);
    Ref columns = new_list();
    for (Obj pair : iterate(layout)) {
        auto [name, type] = unpack<2>(pair);
        append(columns, name);
    }
    dividend_df = dividend_df.item(columns);
    self.set_attr(S.dividend_df, dividend_df);
    return none();
}

Ref get_dividend(Obj self, Obj market_code) {
    if (self.attr(S.dividend_df).is_none()) return none();
    Ref table = self.attr(S.dividend_df);
    Ref rows = self.attr(S.dividend_df).attr(S.index);
    Ref df = table.item(equal(rows, market_code));
    Ref ret = call_method(df, S.to_records, kw(S.records_request, boolean(false)));
    for (Obj item : iterate(call(S.enumerate, ret))) {
        auto [index, row] = unpack<2>(item);
        Ref text = to_str(ret.item(index).item(S.zero));
        Ref proxy = self.attr(S.env).attr(S.data_proxy);
        Ref day = call_method(proxy, S.get_next_trading_date, text, kw(S.shift_request, S.minus_one));
        Ref value = to_int(call_method(day, S.strftime, S.date_format));
        // The record is a view into ret: the write lands in the array.
        ret.item(index).set_item(S.zero, value);
    }
    return ret;
}

const Signature init_sig{"__init__", "self", 25};
const Signature get_dividend_sig{"get_dividend", "self, market_code", 42};

MF_IMPORT_ONLY void statements(const Exec& m) {
    m.import_from("functools", {"lru_cache"}, 0);
    m.import_dotted("zarnith.korvane.datac", "lumetrac");
    m.import_from("zarnith.korvane.data.base_data_source.storage_interface", {"AbstractDividendStore"}, 0);
    m.import_from("zarnith.korvane.utils.datetime_func", {"convert_date_to_date_int"}, 0);
    m.import_from("zarnith.korvane.environment", {"Environment"}, 0);
    m.class_statement(S.LumetraPayoutLedger, global(S.AbstractDividendStore), "基金分红信息", [&](const ClassBody& c) {
        c.set(S.DATA_TYPE, new_list(S.book_closure_pair, S.announcement_pair, S.cash_pair, S.ex_dividend_pair,
                                    S.payable_pair, S.round_lot_pair));
        c.def<init>(init_sig);
        c.def<get_dividend>(get_dividend_sig, {}, {call(global(S.lru_cache), S.cache_size)});
    });
}

ModuleDef module{{"payout_ledger", "zarnith.korvane.mod.mod_fund.data.payout_ledger",
                  "zarnith/korvane/mod/mod_fund/data/payout_ledger.cpp", statements}};

}  // namespace

PyMODINIT_FUNC PyInit_payout_ledger() { return module.init(); }
