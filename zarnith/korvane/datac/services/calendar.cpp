// zarnith.korvane.datac.services.calendar: trading-calendar questions answered
// by one call of the data gateway's trade_calendar.  Roughly the Python:
//
//     from zarnith import gid
//     import bisect
//     import datetime
//     from ..utils import int8_to_date, int_to_datetime
//     from ..validators import ensure_date_int, ensure_date_str
//     from ..decorators import export_as_api, ttl_cache, compatible_with_parm
//     from ..lumetrah_helper import lumetrah_serialize, http_conv_list_to_csv
//
//     def _map_expect_type(ty, fmt, dates):
//         if ty == "int": return dates
//         if ty == "datetime": return [int_to_datetime(dt) for dt in dates]
//         if ty == "date": return [int8_to_date(dt) for dt in dates]
//         if ty == "str": return [int_to_datetime(dt).strftime(fmt) for dt in dates]
//         raise TypeError(ty)
//
//     def get_trading_dates_in_type(start_date, end_date, expect_type="datetime", fmt=None, market="cn"):
//         start_time, end_time = ensure_date_str(start_date), ensure_date_str(end_date)
//         data, code, msg = gid.trade_calendar(market=["SZ"], start_time=start_time, end_time=end_time)
//         if data is not None:
//             dates = data["trade_days"].tolist()
//             return _map_expect_type(expect_type, fmt, [int(i) for i in dates])
//         print("trade_calendar无数据")
//
//     @export_as_api
//     @compatible_with_parm(name="country", value="cn", replace="market")
//     @lumetrah_serialize(converter=http_conv_list_to_csv, name="trading_date")
//     def get_trading_dates(start_date, end_date, market="cn"):
//         start_time = ensure_date_str(start_date)
//         end_time = ensure_date_str(end_date) if end_date else <31 December of this year>
//         data, code, msg = gid.trade_calendar(market=["SZ"], start_time=start_time, end_time=end_time)
//         if data is not None:
//             return [int8_to_date(int(i)) for i in data["trade_days"].tolist()]
//         print("trade_calendar无数据")
//
//     (same decorators)
//     def get_previous_trading_date(date, n=1, market="cn"):   # and get_next_trading_date
//         if n < 1: raise ValueError("n: except a positive value, got {}".format(n))
//         date = ensure_date_str(date)
//         data, _, _ = gid.trade_calendar(market=["SZ"], start_time=date, end_time=date)
//         if data is None: return None
//         dates = data["last_trade_days"].tolist()            # "next_trade_days"
//         return int8_to_date(int(dates[0]))
//
//     (for an integral n >= 2 the n-th day is counted on from the last day of
//     each answer, with one more request for that day, until n days are seen;
//     each such request lies beyond the one before it, or ValueError)
#include <module_frame/frame.hpp>

#include <cmath>

using namespace mf;

namespace {

struct Constants {
    Int one{1}, twelve{12}, thirty_one{31};

    Str trade_calendar{"trade_calendar"}, tolist{"tolist"}, strftime{"strftime"}, date{"date"}, today{"today"},
        year{"year"}, format{"format"};
    Str trade_days{"trade_days"}, last_trade_days{"last_trade_days"}, next_trade_days{"next_trade_days"};
    Str SZ{"SZ"}, cn{"cn"}, country{"country"}, market{"market"}, trading_date{"trading_date"},
        datetime_type{"datetime"}, int_type{"int"}, date_type{"date"}, str_type{"str"};
    Str date_format{"%Y-%m-%d"};
    Str no_data{"trade_calendar无数据"};
    Str bad_n{"n: except a positive value, got {}"};
    Str stuck{"trade_calendar does not move past {}: its nearest trading day is {}"};

    KwNames calendar_request{"market", "start_time", "end_time"};
    KwNames compatible_with_parm_args{"name", "value", "replace"};
    KwNames lumetrah_serialize_args{"converter", "name"};

    Global gid{"gid"}, datetime{"datetime"}, ensure_date_str{"ensure_date_str"}, int8_to_date{"int8_to_date"},
        int_to_datetime{"int_to_datetime"}, map_expect_type{"_map_expect_type"}, export_as_api{"export_as_api"},
        compatible_with_parm{"compatible_with_parm"}, lumetrah_serialize{"lumetrah_serialize"},
        http_conv_list_to_csv{"http_conv_list_to_csv"};

    Builtin TypeError{"TypeError"}, print{"print"}, ValueError{"ValueError"};

    Tuple in_type_defaults{datetime_type, py_none, cn};
    Tuple market_default{cn};
    Tuple neighbour_defaults{one, cn};
} S;

// gid.trade_calendar(market=["SZ"], start_time=..., end_time=...) unpacked into
// its three items; only the data is used.
Ref calendar_data(Obj start_time, Obj end_time) {
    Method request = method(global(S.gid), S.trade_calendar);
    auto [data, code, msg] = unpack<3>(call(request, kw(S.calendar_request, new_list(S.SZ), start_time, end_time)));
    return std::move(data);
}

Ref map_expect_type(Obj ty, Obj fmt, Obj dates) {
    if (eq(ty, S.int_type)) return Ref::borrow(dates.ptr());
    if (eq(ty, S.datetime_type)) return list_comp(dates, [](Obj dt) { return call(global(S.int_to_datetime), dt); });
    if (eq(ty, S.date_type)) return list_comp(dates, [](Obj dt) { return call(global(S.int8_to_date), dt); });
    if (eq(ty, S.str_type))
        return list_comp(dates, [&](Obj dt) { return call_method(call(global(S.int_to_datetime), dt), S.strftime, fmt); });
    raise(call(S.TypeError, ty));
}

Ref get_trading_dates_in_type(Obj start_date, Obj end_date, Obj expect_type, Obj fmt, Obj /*market*/) {
    Ref start_time = call(global(S.ensure_date_str), start_date);
    Ref end_time = call(global(S.ensure_date_str), end_date);
    Ref data = calendar_data(start_time, end_time);
    if (data.is_none()) {
        call(S.print, S.no_data);
        return none();
    }
    Ref dates = call_method(data.item(S.trade_days), S.tolist);
    Ref convert = global(S.map_expect_type);
    Ref days = list_comp(dates, [](Obj i) { return to_int(i); });
    return call(convert, expect_type, fmt, days);
}

Ref get_trading_dates(Obj start_date, Obj end_date, Obj /*market*/) {
    Ref start_time = call(global(S.ensure_date_str), start_date);
    Ref end_time;
    if (is_true(end_date)) {
        end_time = call(global(S.ensure_date_str), end_date);
    } else {
        Ref current_date = call_method(global(S.datetime).attr(S.date), S.today);
        Ref date_type = global(S.datetime).attr(S.date);
        Ref year_end = call(date_type, current_date.attr(S.year), S.twelve, S.thirty_one);
        end_time = call_method(year_end, S.strftime, S.date_format);
    }
    Ref data = calendar_data(start_time, end_time);
    if (data.is_none()) {
        call(S.print, S.no_data);
        return none();
    }
    Ref dates = call_method(data.item(S.trade_days), S.tolist);
    return list_comp(dates, [](Obj i) {
        Ref convert = global(S.int8_to_date);
        return call(convert, to_int(i));
    });
}

// The position that `n` asks for among the trading days on one side of the
// date, nearest first: n - 1 for an integral n of 2 or more (an int, a NumPy
// integer, or a float without a fraction), the first day for anything else
// that passed the n < 1 check.
Py_ssize_t neighbour_index(Obj n) {
    PyObject* p = n.ptr();
    if (PyIndex_Check(p)) {
        const Py_ssize_t value = index_clamped(n);  // clamps a huge value
        return value >= 2 ? value - 1 : 0;
    }
    if (PyFloat_Check(p)) {
        const double value = PyFloat_AS_DOUBLE(p);
        if (std::isfinite(value) && std::floor(value) == value && value >= 2)
            return value >= 9.0e18 ? PY_SSIZE_T_MAX : static_cast<Py_ssize_t>(value) - 1;
    }
    return 0;
}

// The list under `key` of the gateway's answer for the single day `day`, or
// None when the gateway has no data.
Ref neighbour_days(Obj day, Obj key) {
    Ref data = calendar_data(day, day);
    if (data.is_none()) return data;
    return call_method(data.item(key), S.tolist);
}

// The gateway promises only the nearest trading day on each side; a longer
// list is used as far as it reaches.  For the n-th day beyond it the count
// goes on from the last day in hand, asked about as a day of its own, until n
// days are counted.  Each such request must lie beyond the one before it in
// the direction of the count, and its answer must begin beyond the day asked
// about: an answer that does not move on would be asked about for ever, and
// is refused.
Ref neighbour_trading_date(Obj date, Obj n, Obj key, bool forward) {
    if (lt(n, S.one)) raise(call(S.ValueError, call_method(S.bad_n, S.format, n)));
    Ref day = call(global(S.ensure_date_str), date);
    Ref dates = neighbour_days(day, key);
    if (dates.is_none()) return none();
    auto beyond = [forward](Obj a, Obj b) { return forward ? lt(b, a) : lt(a, b); };
    Ref requested, nearest;  // the day of the last follow-up request, and its answer's first day
    Py_ssize_t index = neighbour_index(n);
    while (index > 0) {
        const Py_ssize_t have = length(dates);
        if (index < have) break;
        if (have == 0) {  // the calendar's edge: dates[0] below raises, as for n = 1
            index = 0;
            break;
        }
        index -= have;
        Ref last = to_int(dates.item(have - 1));
        if (requested && !beyond(last, requested)) raise(call(S.ValueError, call_method(S.stuck, S.format, day, nearest)));
        day = call(global(S.ensure_date_str), to_str(last));
        dates = neighbour_days(day, key);
        if (dates.is_none()) return none();
        requested = std::move(last);
        if (length(dates) > 0) {
            nearest = to_int(dates.item(0));
            if (!beyond(nearest, requested)) raise(call(S.ValueError, call_method(S.stuck, S.format, day, nearest)));
        }
    }
    Ref nth = dates.item(index);
    Ref convert = global(S.int8_to_date);
    return call(convert, to_int(nth));
}

Ref get_previous_trading_date(Obj date, Obj n, Obj /*market*/) {
    return neighbour_trading_date(date, n, S.last_trade_days, false);
}

Ref get_next_trading_date(Obj date, Obj n, Obj /*market*/) {
    return neighbour_trading_date(date, n, S.next_trade_days, true);
}

const Signature map_expect_type_sig{"_map_expect_type", "ty, fmt, dates", 10};

const Signature get_trading_dates_in_type_sig{
    "get_trading_dates_in_type", "start_date, end_date, expect_type, fmt, market", 22,
    "获取两个日期之间的交易日列表\n\n    :param start_date: 开始日期\n    :param end_date: 结束日期\n    :param "
    "expect_type:  (Default value = \"datetime\")\n    :param fmt:  (Default value = None)\n    :param market:  "
    "(Default value = \"cn\")\n\n    "};

const Signature get_trading_dates_sig{
    "get_trading_dates", "start_date, end_date, market", 45,
    "获取交易日历数据\n\n    :param start_date: 如 '2013-01-04'\n    :param end_date: 如 '2013-01-04'\n    :param "
    "market: 地区代码, 如 'cn' (Default value = \"cn\")\n    :returns: 日期列表\n\n    "};

const Signature get_previous_trading_date_sig{
    "get_previous_trading_date", "date, n, market", 76,
    "获取前一交易日\n\n    :param date: 日期\n    :parm n: 日期间隔\n    :param market:  (Default value = \"cn\")\n\n    "};

const Signature get_next_trading_date_sig{
    "get_next_trading_date", "date, n, market", 98,
    "获取下一交易日\n\n    :param date: 日期\n    :parm n: 日期间隔\n    :param market:  (Default value = \"cn\")\n\n    "};

// @export_as_api
// @compatible_with_parm(name="country", value="cn", replace="market")
// @lumetrah_serialize(converter=http_conv_list_to_csv, name="trading_date")
template <auto Body>
void def_published(const Exec& m, const Signature& sig, Obj defaults, Site loc = Site::current()) {
    m.def<Body>(sig, defaults,
                {global(S.export_as_api, loc),
                 call(Callee(global(S.compatible_with_parm, loc), loc),
                      kw(S.compatible_with_parm_args, S.country, S.cn, S.market)),
                 call(Callee(global(S.lumetrah_serialize, loc), loc),
                      kw(S.lumetrah_serialize_args, global(S.http_conv_list_to_csv, loc), S.trading_date))},
                loc);
}

MF_IMPORT_ONLY void statements(const Exec& m) {
    m.import_from("zarnith", {"gid"}, 0);
    m.import_module("bisect");
    m.import_module("datetime");
    m.import_from("utils", {"int8_to_date", "int_to_datetime"}, 2);
    m.import_from("validators", {"ensure_date_int", "ensure_date_str"}, 2);
    m.import_from("decorators", {"export_as_api", "ttl_cache", "compatible_with_parm"}, 2);
    m.import_from("lumetrah_helper", {"lumetrah_serialize", "http_conv_list_to_csv"}, 2);
    m.def<map_expect_type>(map_expect_type_sig);
    m.def<get_trading_dates_in_type>(get_trading_dates_in_type_sig, S.in_type_defaults);
    def_published<get_trading_dates>(m, get_trading_dates_sig, S.market_default);
    def_published<get_previous_trading_date>(m, get_previous_trading_date_sig, S.neighbour_defaults);
    def_published<get_next_trading_date>(m, get_next_trading_date_sig, S.neighbour_defaults);
}

ModuleDef module{{"calendar", "zarnith.korvane.datac.services.calendar", "zarnith/korvane/datac/services/calendar.cpp",
                  statements}};

}  // namespace

PyMODINIT_FUNC PyInit_calendar() { return module.init(); }
