// zarnith.korvane.datac.services.basic: reference data (instruments, code
// changes, deposit reserve ratios), each answer one request to the data
// gateway.  Roughly the Python:
//
//     import datetime
//     import warnings
//     import pandas as pd
//     import numpy as np
//     import re
//     from dateutil.relativedelta import relativedelta
//     from zarnith import gid
//     from ..decorators import export_as_api, compatible_with_parm
//     from zarnith.korvane.apis.api_base import history_bars
//     from ..lumetrah_helper import lumetrah_serialize, http_conv_list_to_csv, http_conv_instruments
//     from ..validators import (ensure_list_of_string, ensure_date_int, ensure_date_range,
//                               ensure_string, ensure_string_in, check_items_in_container)
//
//     @export_as_api
//     def all_instruments(type_="all", date=None, market="cn", **kwargs):
//         df, code, msg = gid.get_instruments(variety=type_)
//         return df
//
//     @export_as_api
//     @compatible_with_parm(name="country", value="cn", replace="market")
//     @lumetrah_serialize(converter=http_conv_instruments)
//     def instruments(market_code, market="cn"):
//         if isinstance(market_code, (list, tuple)): symbols = market_code
//         elif isinstance(market_code, pd.Series): symbols = market_code.tolist()
//         else: symbols = [market_code]
//         df, code, msg = gid.get_instruments(market_code=symbols, variety="all")
//         return df
//
//     @export_as_api
//     def get_share_transformation(predecessor=None, market="cn"):
//         if predecessor:
//             predecessor = ensure_list_of_string(predecessor)
//         df, code, msg = gid.get_code_change()
//         if not gid.is_success_code(code):
//             raise ValueError("get_code_change  fail.{}{}".format(code, msg))
//         df.columns = ["predecessor", "effective_date", "current_code", "successor"]
//         df["share_conversion_ratio"] = 1.0
//         df["predecessor_delisted"] = True
//         df["discretionary_execution"] = False
//         df["predecessor_delisted_date"] = pd.to_datetime(df["effective_date"])
//         df["effective_date"] = pd.to_datetime(df["effective_date"])
//         df["event"] = "code_change"
//         df = df[["predecessor", "successor", "effective_date", "current_code", "share_conversion_ratio",
//                  "predecessor_delisted", "discretionary_execution", "predecessor_delisted_date", "event"]]
//         if predecessor:
//             df = df[df["predecessor"].isin(predecessor)]
//         return df.sort_values("predecessor").reset_index(drop=True)
//
//     @export_as_api(namespace="econ")
//     def get_reserve_ratio(reserve_type="all", start_date=None, end_date=None, market="cn"):
//         check_items_in_container(reserve_type, ["all", "major", "other"], "reserve_type")
//         start_date, end_date = ensure_date_range(start_date, end_date, delta=relativedelta(years=1))
//         start_time, end_time = str(start_date), str(end_date)
//         ret, code, msg = gid.get_reserve_ratio(reserve_type, start_time, end_time)
//         return ret
#include <module_frame/frame.hpp>

using namespace mf;

namespace {

struct Constants {
    Float full_ratio{1.0};
    Int one{1};

    Str get_instruments{"get_instruments"}, get_code_change{"get_code_change"}, is_success_code{"is_success_code"},
        get_reserve_ratio{"get_reserve_ratio"}, Series{"Series"}, tolist{"tolist"}, to_datetime{"to_datetime"},
        isin{"isin"}, sort_values{"sort_values"}, reset_index{"reset_index"}, columns{"columns"}, format{"format"};
    Str all{"all"}, major{"major"}, other{"other"}, cn{"cn"}, country{"country"}, market{"market"}, econ{"econ"},
        reserve_type{"reserve_type"};
    Str predecessor{"predecessor"}, successor{"successor"}, effective_date{"effective_date"},
        current_code{"current_code"}, share_conversion_ratio{"share_conversion_ratio"},
        predecessor_delisted{"predecessor_delisted"}, discretionary_execution{"discretionary_execution"},
        predecessor_delisted_date{"predecessor_delisted_date"}, event{"event"}, code_change{"code_change"};
    Str code_change_failed{"get_code_change  fail.{}{}"};

    KwNames variety{"variety"};
    KwNames instrument_request{"market_code", "variety"};
    KwNames drop{"drop"};
    KwNames delta{"delta"};
    KwNames years{"years"};
    KwNames namespace_{"namespace"};
    KwNames converter{"converter"};
    KwNames compatible_with_parm_args{"name", "value", "replace"};

    Global gid{"gid"}, pd{"pd"}, relativedelta{"relativedelta"}, ensure_list_of_string{"ensure_list_of_string"},
        ensure_date_range{"ensure_date_range"}, check_items_in_container{"check_items_in_container"},
        export_as_api{"export_as_api"}, compatible_with_parm{"compatible_with_parm"},
        lumetrah_serialize{"lumetrah_serialize"}, http_conv_instruments{"http_conv_instruments"};

    Builtin ValueError{"ValueError"};

    Tuple all_instruments_defaults{all, py_none, cn};
    Tuple market_default{cn};
    Tuple share_transformation_defaults{py_none, cn};
    Tuple reserve_ratio_defaults{all, py_none, py_none, cn};
} S;

Ref all_instruments(Obj type_, Unused /*date*/, Unused /*market*/, Unused /*kwargs*/) {
    auto [df, code, msg] = unpack<3>(call_method(global(S.gid), S.get_instruments, kw(S.variety, type_)));
    return std::move(df);
}

Ref instruments(Obj market_code, Obj /*market*/) {
    // A list or tuple goes to the gateway as it is, without a look at pd.
    Obj symbols = market_code;
    Ref made;
    if (!is_list_or_tuple(market_code)) {
        Ref series_type = global(S.pd).attr(S.Series);
        if (isinstance(market_code, series_type))
            made = call_method(market_code, S.tolist);
        else
            made = new_list(market_code);
        symbols = made;
    }
    auto [df, code, msg] =
        unpack<3>(call_method(global(S.gid), S.get_instruments, kw(S.instrument_request, symbols, S.all)));
    return std::move(df);
}

Ref get_share_transformation(Obj predecessor, Obj /*market*/) {
    Obj wanted = predecessor;
    Ref validated;
    if (is_true(predecessor)) {
        validated = call(global(S.ensure_list_of_string), predecessor);
        wanted = validated;
    }
    auto [df, code, msg] = unpack<3>(call_method(global(S.gid), S.get_code_change));
    if (!is_true(call_method(global(S.gid), S.is_success_code, code)))
        raise(call(S.ValueError, call_method(S.code_change_failed, S.format, code, msg)));

    // The gateway's four columns are renamed by position, then completed in place.
    df.set_attr(S.columns, new_list(S.predecessor, S.effective_date, S.current_code, S.successor));
    df.set_item(S.share_conversion_ratio, S.full_ratio);
    df.set_item(S.predecessor_delisted, boolean(true));
    df.set_item(S.discretionary_execution, boolean(false));
    {
        Ref to_datetime = global(S.pd).attr(S.to_datetime);
        Ref delisted = call(to_datetime, df.item(S.effective_date));
        df.set_item(S.predecessor_delisted_date, delisted);
    }
    {
        Ref to_datetime = global(S.pd).attr(S.to_datetime);
        Ref effective = call(to_datetime, df.item(S.effective_date));
        df.set_item(S.effective_date, effective);
    }
    df.set_item(S.event, S.code_change);
    df = df.item(new_list(S.predecessor, S.successor, S.effective_date, S.current_code, S.share_conversion_ratio,
                          S.predecessor_delisted, S.discretionary_execution, S.predecessor_delisted_date, S.event));

    if (is_true(wanted)) {
        Ref mask = call_method(df.item(S.predecessor), S.isin, wanted);
        df = df.item(mask);
    }
    Ref sorted = call_method(df, S.sort_values, S.predecessor);
    return call_method(sorted, S.reset_index, kw(S.drop, boolean(true)));
}

Ref get_reserve_ratio(Obj reserve_type, Obj start_date, Obj end_date, Obj /*market*/) {
    Ref check = global(S.check_items_in_container);
    call(check, reserve_type, new_list(S.all, S.major, S.other), S.reserve_type);

    Ref ensure_range = global(S.ensure_date_range);
    Ref one_year = call(global(S.relativedelta), kw(S.years, S.one));
    auto [start, end] = unpack<2>(call(ensure_range, start_date, end_date, kw(S.delta, one_year)));
    Ref start_time = to_str(start);
    Ref end_time = to_str(end);

    auto [ret, code, msg] =
        unpack<3>(call_method(global(S.gid), S.get_reserve_ratio, reserve_type, start_time, end_time));
    return std::move(ret);
}

const Signature all_instruments_sig{
    "all_instruments", "type_, date, market, **kwargs", 23,
    "\n"
    "    获取合约信息\n"
    "    >>> all_instruments('stock', cache=True)\n"
    "    market_code security_name exchange board_type  ... industry_code industry_name   type            "
    "trading_hours\n"
    "    0   000001.SZ          平安银行       SZ         主板  ...          b10l            银行  stock  "
    "09:31-11:30,13:01-15:00\n"
    "    1   000002.SZ           万科A       SZ         主板  ...          b10n           房地产  stock  "
    "09:31-11:30,13:01-15:00\n"
    "    "};

const Signature instruments_sig{
    "instruments", "market_code, market", 36,
    "获取证券详细信息\n"
    "\n"
    "    :param market_code: 证券ID列表, 如'000001.SZ', 'AAPL.US'. 注意, 所有列表中的证券需要属于同一个国家。\n"
    "    :param market: 证券所属国家, 如 cn, us, hk (Default value = \"cn\")\n"
    "    :returns: 对应证券的列表\n"
    "\n"
    "    "};

const Signature get_share_transformation_sig{
    "get_share_transformation", "predecessor, market", 59,
    "\n"
    "    获取转股信息\n"
    "    :param predecessor: 标的名称,格式如[‘600000.SH，600004.SH’],变更前或变更后的标的名称都可以\n"
    "    :param market:  (Default value = \"cn\")\n"
    "    :return pd.DataFrame\n"
    "    "};

const Signature get_reserve_ratio_sig{
    "get_reserve_ratio", "reserve_type, start_date, end_date, market", 93,
    "获取存款准备金率\n"
    "\n"
    "    :param reserve_type: 存款准备金详细类别，默认为'all'，目前仅支持'all'、'major'、'other'类别的查询\n"
    "    :param start_date: 开始查找时间，如'20180501'，默认为上一年的当天\n"
    "    :param end_date: 截止查找时间，如'20180501'，默认为当天\n"
    "    :param market:  (Default value = \"cn\")\n"
    "    :return: pd.DataFrame\n"
    "\n"
    "    "};

// lumetrah_serialize(converter=http_conv_instruments): the serialiser is looked
// up before its converter, as Python evaluates the expression.
Ref instruments_serializer(Site loc = Site::current()) {
    Ref serialize = global(S.lumetrah_serialize, loc);
    return call(Callee(serialize, loc), kw(S.converter, global(S.http_conv_instruments, loc)));
}

MF_IMPORT_ONLY void statements(const Exec& m) {
    m.import_module("datetime");
    m.import_module("warnings");
    m.import_module("pandas", "pd");
    m.import_module("numpy", "np");
    m.import_module("re");
    m.import_from("dateutil.relativedelta", {"relativedelta"}, 0);
    m.import_from("zarnith", {"gid"}, 0);
    m.import_from("decorators", {"export_as_api", "compatible_with_parm"}, 2);
    m.import_from("zarnith.korvane.apis.api_base", {"history_bars"}, 0);
    m.import_from("lumetrah_helper", {"lumetrah_serialize", "http_conv_list_to_csv", "http_conv_instruments"}, 2);
    m.import_from("validators",
                  {"ensure_list_of_string", "ensure_date_int", "ensure_date_range", "ensure_string", "ensure_string_in",
                   "check_items_in_container"},
                  2);
    m.def<all_instruments>(all_instruments_sig, S.all_instruments_defaults, {global(S.export_as_api)});
    m.def<instruments>(
        instruments_sig, S.market_default,
        {global(S.export_as_api),
         call(global(S.compatible_with_parm), kw(S.compatible_with_parm_args, S.country, S.cn, S.market)),
         instruments_serializer()});
    m.def<get_share_transformation>(get_share_transformation_sig, S.share_transformation_defaults,
                                    {global(S.export_as_api)});
    // The call runs while the braced list is evaluated, before def makes the function.
    m.def<get_reserve_ratio>(get_reserve_ratio_sig, S.reserve_ratio_defaults,
                             {call(global(S.export_as_api), kw(S.namespace_, S.econ))});
}

ModuleDef module{{"basic", "zarnith.korvane.datac.services.basic", "zarnith/korvane/datac/services/basic.cpp",
                  statements}};

}  // namespace

PyMODINIT_FUNC PyInit_basic() { return module.init(); }
