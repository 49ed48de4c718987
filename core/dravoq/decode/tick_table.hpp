// The tick-kind table: every kind of typed row, and per kind its fields in the keyword order of
// the Python constructor. Row structs, column lookup, column sets, extraction (and the Python
// classes and Arrow schemas built on them) are all derived from these rows.
//
// A field row is F(member, type, wire, column, need, fill):
//   member  the row's field, also the Python keyword (`lambda_` for the wire column "lambda")
//   type    FieldType: I32, OptI32 (value and presence flag), I64, F64, Date (YYYYMMDD),
//           Right (67 'C', 80 'P', 0 none), Text, Status
//   wire    the header looked up in a table (exact name first, then HEADER_ALIASES)
//   column  the name a ColumnSet reports for it
//   need    Required (a table with rows must carry it), Optional, or Exact (contract columns:
//           exact header only, no aliases)
//   fill    the column filler that converts the cells (Custom: the kind has its own reader)
//
// A kind row is K(Kind, Row, name, FIELDS, engine, row_bytes); engine Generic runs the block
// filler, OptionContract and Calendar have readers of their own; row_bytes is the in-memory size
// of one row that the large-response estimate counts. Kinds are listed in TickKind order.
#pragma once

// The table is laid out by hand, one field per line.
// clang-format off

// Same-name shorthands: the member, the wire header and the column name agree.
#define VELQOR_REQ(F, m, type, fill) F(m, type, #m, #m, Required, fill)
#define VELQOR_OPT(F, m, type, fill) F(m, type, #m, #m, Optional, fill)
#define VELQOR_F64(F, m) F(m, F64, #m, #m, Optional, F64)

#define VELQOR_DATE_FIELD(F) VELQOR_OPT(F, date, Date, Date)

#define VELQOR_CONTRACT_FIELDS(F)                                        \
  F(expiration, Date, "expiration", "expiration", Exact, DateNumberText) \
  F(strike, F64, "strike", "strike", Exact, F64)                         \
  F(right, Right, "right", "right", Exact, Right)

#define VELQOR_TRADE_HEAD_FIELDS(F)             \
  VELQOR_REQ(F, ms_of_day, I32, I32)            \
  VELQOR_OPT(F, sequence, I32, I32)             \
  VELQOR_OPT(F, ext_condition1, OptI32, OptI32) \
  VELQOR_OPT(F, ext_condition2, OptI32, OptI32) \
  VELQOR_OPT(F, ext_condition3, OptI32, OptI32) \
  VELQOR_OPT(F, ext_condition4, OptI32, OptI32) \
  VELQOR_OPT(F, condition, OptI32, OptI32)      \
  VELQOR_OPT(F, size, I32, I32)                 \
  VELQOR_OPT(F, exchange, OptI32, OptI32)       \
  VELQOR_REQ(F, price, F64, F64)

#define VELQOR_TRADE_FLAG_FIELDS(F)        \
  VELQOR_OPT(F, condition_flags, I32, I32) \
  VELQOR_OPT(F, price_flags, I32, I32)     \
  VELQOR_OPT(F, volume_type, I32, I32)     \
  VELQOR_OPT(F, records_back, I32, I32)

// The quote of strict rows; `need` says whether bid and ask are required.
#define VELQOR_QUOTE_FIELDS(F, need)           \
  VELQOR_OPT(F, bid_size, I32, I32)            \
  VELQOR_OPT(F, bid_exchange, OptI32, OptI32)  \
  F(bid, F64, "bid", "bid", need, F64)         \
  VELQOR_OPT(F, bid_condition, OptI32, OptI32) \
  VELQOR_OPT(F, ask_size, I32, I32)            \
  VELQOR_OPT(F, ask_exchange, OptI32, OptI32)  \
  F(ask, F64, "ask", "ask", need, F64)         \
  VELQOR_OPT(F, ask_condition, OptI32, OptI32)

#define VELQOR_UNDERLYING_TAIL_FIELDS(F)        \
  VELQOR_OPT(F, underlying_ms_of_day, I32, I32) \
  VELQOR_F64(F, underlying_price)               \
  VELQOR_DATE_FIELD(F)                          \
  VELQOR_CONTRACT_FIELDS(F)

#define VELQOR_GREEKS_TAIL_FIELDS(F) \
  VELQOR_F64(F, implied_volatility)  \
  VELQOR_F64(F, iv_error)            \
  VELQOR_UNDERLYING_TAIL_FIELDS(F)

#define VELQOR_LAMBDA_FIELD(F) F(lambda_, F64, "lambda", "lambda", Optional, F64)

#define VELQOR_FIRST_ORDER_FIELDS(F)                                                 \
  VELQOR_F64(F, delta)                                                               \
  VELQOR_F64(F, theta) VELQOR_F64(F, vega) VELQOR_F64(F, rho) VELQOR_F64(F, epsilon) \
      VELQOR_LAMBDA_FIELD(F)
#define VELQOR_SECOND_ORDER_FIELDS(F) \
  VELQOR_F64(F, gamma)                \
  VELQOR_F64(F, vanna) VELQOR_F64(F, charm) VELQOR_F64(F, vomma) VELQOR_F64(F, veta)
#define VELQOR_THIRD_ORDER_FIELDS(F) \
  VELQOR_F64(F, speed) VELQOR_F64(F, zomma) VELQOR_F64(F, color) VELQOR_F64(F, ultima)
// delta .. dual_gamma in the order of the per-trade and end-of-day union rows.
#define VELQOR_ALL_GREEKS_FIELDS(F)                                                                \
  VELQOR_FIRST_ORDER_FIELDS(F)                                                                     \
  VELQOR_SECOND_ORDER_FIELDS(F) VELQOR_F64(F, vera) VELQOR_THIRD_ORDER_FIELDS(F) VELQOR_F64(F, d1) \
      VELQOR_F64(F, d2) VELQOR_F64(F, dual_delta) VELQOR_F64(F, dual_gamma)

// ---- the kinds ----

#define VELQOR_FIELDS_TRADE(F) \
  VELQOR_TRADE_HEAD_FIELDS(F)  \
  VELQOR_TRADE_FLAG_FIELDS(F) VELQOR_DATE_FIELD(F) VELQOR_CONTRACT_FIELDS(F)

#define VELQOR_FIELDS_QUOTE(F)       \
  VELQOR_REQ(F, ms_of_day, I32, I32) \
  VELQOR_QUOTE_FIELDS(F, Required) VELQOR_DATE_FIELD(F) VELQOR_CONTRACT_FIELDS(F)

#define VELQOR_FIELDS_TRADE_QUOTE(F)                                               \
  VELQOR_TRADE_HEAD_FIELDS(F)                                                      \
  VELQOR_TRADE_FLAG_FIELDS(F)                                                      \
      F(quote_ms_of_day, I32, "quote_ms_of_day", "quote_ms_of_day", Optional, I32) \
          VELQOR_QUOTE_FIELDS(F, Optional) VELQOR_DATE_FIELD(F) VELQOR_CONTRACT_FIELDS(F)

#define VELQOR_FIELDS_OHLC(F)                                                               \
  VELQOR_REQ(F, ms_of_day, I32, I32)                                                        \
  VELQOR_REQ(F, open, F64, F64) VELQOR_F64(F, high) VELQOR_F64(F, low) VELQOR_F64(F, close) \
      VELQOR_OPT(F, volume, I64, I64) VELQOR_OPT(F, count, I64, I64) VELQOR_F64(F, vwap)    \
          VELQOR_DATE_FIELD(F) VELQOR_CONTRACT_FIELDS(F)

// End-of-day rows read their integer columns loosely: a Price cell gives its raw value.
#define VELQOR_FIELDS_EOD(F)                                                                       \
  F(created_ms_of_day, I32, "created", "created_ms_of_day", Required, LooseI32)                    \
  F(last_trade_ms_of_day, I32, "last_trade", "last_trade_ms_of_day", Optional, LooseI32)           \
  VELQOR_F64(F, open)                                                                              \
  VELQOR_F64(F, high) VELQOR_F64(F, low) VELQOR_F64(F, close) VELQOR_OPT(F, volume, I64, LooseI64) \
      VELQOR_OPT(F, count, I64, LooseI64) VELQOR_OPT(F, bid_size, I32, LooseI32)                   \
          VELQOR_OPT(F, bid_exchange, OptI32, LooseOptI32) VELQOR_F64(F, bid)                      \
              VELQOR_OPT(F, bid_condition, OptI32, LooseOptI32)                                    \
                  VELQOR_OPT(F, ask_size, I32, LooseI32)                                           \
                      VELQOR_OPT(F, ask_exchange, OptI32, LooseOptI32) VELQOR_F64(F, ask)          \
                          VELQOR_OPT(F, ask_condition, OptI32, LooseOptI32)                        \
                              VELQOR_OPT(F, date, Date, LooseDate) VELQOR_CONTRACT_FIELDS(F)

#define VELQOR_FIELDS_OPEN_INTEREST(F) \
  VELQOR_REQ(F, ms_of_day, I32, I32)   \
  VELQOR_OPT(F, open_interest, I32, I32) VELQOR_DATE_FIELD(F) VELQOR_CONTRACT_FIELDS(F)

#define VELQOR_FIELDS_MARKET_VALUE(F)                                             \
  VELQOR_REQ(F, ms_of_day, I32, I32)                                              \
  VELQOR_F64(F, market_bid) VELQOR_F64(F, market_ask) VELQOR_F64(F, market_price) \
      VELQOR_DATE_FIELD(F) VELQOR_CONTRACT_FIELDS(F)

#define VELQOR_FIELDS_PRICE(F) \
  VELQOR_REQ(F, ms_of_day, I32, I32) VELQOR_REQ(F, price, F64, F64) VELQOR_DATE_FIELD(F)

#define VELQOR_FIELDS_INDEX_PRICE_AT_TIME(F) VELQOR_TRADE_HEAD_FIELDS(F) VELQOR_DATE_FIELD(F)

#define VELQOR_FIELDS_INTEREST_RATE(F)             \
  F(date, Date, "created", "date", Required, Date) \
  VELQOR_F64(F, rate)

#define VELQOR_FIELDS_IV(F)                                                                      \
  VELQOR_REQ(F, ms_of_day, I32, I32)                                                             \
  VELQOR_F64(F, bid) VELQOR_F64(F, bid_implied_volatility) VELQOR_F64(F, midpoint)               \
      VELQOR_F64(F, implied_volatility) VELQOR_F64(F, ask) VELQOR_F64(F, ask_implied_volatility) \
          VELQOR_F64(F, iv_error) VELQOR_UNDERLYING_TAIL_FIELDS(F)

// The calendar reads exact headers "date", "type", "open" and "close" by its own rules.
#define VELQOR_FIELDS_CALENDAR_DAY(F)                         \
  F(date, Date, "date", "date", Optional, Custom)             \
  F(open_time, I32, "open", "open_time", Optional, Custom)    \
  F(close_time, I32, "close", "close_time", Optional, Custom) \
  F(status, Status, "type", "status", Required, Custom)

// Contract lists are read row by row; their columns are entries of the column table, so a
// `symbol` header serves for `root` and there is no contract tail.
#define VELQOR_FIELDS_OPTION_CONTRACT(F)                            \
  F(symbol, Text, "root", "symbol", Required, Custom)               \
  F(expiration, Date, "expiration", "expiration", Optional, Custom) \
  F(strike, F64, "strike", "strike", Optional, Custom)              \
  F(right, Right, "right", "right", Optional, Custom)

#define VELQOR_FIELDS_GREEKS_ALL(F)                                                                \
  VELQOR_REQ(F, ms_of_day, I32, I32)                                                               \
  VELQOR_F64(F, bid) VELQOR_F64(F, ask) VELQOR_F64(F, implied_volatility) VELQOR_F64(F, delta)     \
      VELQOR_F64(F, gamma) VELQOR_F64(F, theta) VELQOR_F64(F, vega) VELQOR_F64(F, rho)             \
          VELQOR_F64(F, iv_error) VELQOR_F64(F, vanna) VELQOR_F64(F, charm) VELQOR_F64(F, vomma)   \
              VELQOR_F64(F, veta) VELQOR_THIRD_ORDER_FIELDS(F) VELQOR_F64(F, d1) VELQOR_F64(F, d2) \
                  VELQOR_F64(F, dual_delta) VELQOR_F64(F, dual_gamma) VELQOR_F64(F, epsilon)       \
                      VELQOR_LAMBDA_FIELD(F) VELQOR_F64(F, vera) VELQOR_UNDERLYING_TAIL_FIELDS(F)

#define VELQOR_FIELDS_GREEKS_EOD(F)                                               \
  VELQOR_REQ(F, ms_of_day, I32, I32)                                              \
  VELQOR_F64(F, open) VELQOR_F64(F, high) VELQOR_F64(F, low) VELQOR_F64(F, close) \
      VELQOR_OPT(F, volume, I64, I64) VELQOR_OPT(F, count, I64, I64)              \
          VELQOR_QUOTE_FIELDS(F, Optional) VELQOR_ALL_GREEKS_FIELDS(F)            \
              VELQOR_GREEKS_TAIL_FIELDS(F)

#define VELQOR_FIELDS_GREEKS_FIRST_ORDER(F) \
  VELQOR_REQ(F, ms_of_day, I32, I32)        \
  VELQOR_F64(F, bid) VELQOR_F64(F, ask) VELQOR_FIRST_ORDER_FIELDS(F) VELQOR_GREEKS_TAIL_FIELDS(F)
#define VELQOR_FIELDS_GREEKS_SECOND_ORDER(F) \
  VELQOR_REQ(F, ms_of_day, I32, I32)         \
  VELQOR_F64(F, bid) VELQOR_F64(F, ask) VELQOR_SECOND_ORDER_FIELDS(F) VELQOR_GREEKS_TAIL_FIELDS(F)
#define VELQOR_FIELDS_GREEKS_THIRD_ORDER(F) \
  VELQOR_REQ(F, ms_of_day, I32, I32)        \
  VELQOR_F64(F, bid) VELQOR_F64(F, ask) VELQOR_THIRD_ORDER_FIELDS(F) VELQOR_GREEKS_TAIL_FIELDS(F)

#define VELQOR_FIELDS_TRADE_GREEKS_ALL(F) \
  VELQOR_TRADE_HEAD_FIELDS(F) VELQOR_ALL_GREEKS_FIELDS(F) VELQOR_GREEKS_TAIL_FIELDS(F)
#define VELQOR_FIELDS_TRADE_GREEKS_FIRST_ORDER(F) \
  VELQOR_TRADE_HEAD_FIELDS(F) VELQOR_FIRST_ORDER_FIELDS(F) VELQOR_GREEKS_TAIL_FIELDS(F)
#define VELQOR_FIELDS_TRADE_GREEKS_SECOND_ORDER(F) \
  VELQOR_TRADE_HEAD_FIELDS(F) VELQOR_SECOND_ORDER_FIELDS(F) VELQOR_GREEKS_TAIL_FIELDS(F)
#define VELQOR_FIELDS_TRADE_GREEKS_THIRD_ORDER(F) \
  VELQOR_TRADE_HEAD_FIELDS(F) VELQOR_THIRD_ORDER_FIELDS(F) VELQOR_GREEKS_TAIL_FIELDS(F)
#define VELQOR_FIELDS_TRADE_GREEKS_IMPLIED_VOLATILITY(F) \
  VELQOR_TRADE_HEAD_FIELDS(F) VELQOR_GREEKS_TAIL_FIELDS(F)

// K(Kind, Row, name, FIELDS, engine, row_bytes), in TickKind order.
#define VELQOR_TICK_KINDS(K)                                                                     \
  K(Trade, TradeTick, "trade", VELQOR_FIELDS_TRADE, Generic, 128)                                \
  K(Quote, QuoteTick, "quote", VELQOR_FIELDS_QUOTE, Generic, 128)                                \
  K(TradeQuote, TradeQuoteTick, "trade_quote", VELQOR_FIELDS_TRADE_QUOTE, Generic, 192)          \
  K(Ohlc, OhlcTick, "ohlc", VELQOR_FIELDS_OHLC, Generic, 128)                                    \
  K(Eod, EodTick, "eod", VELQOR_FIELDS_EOD, Generic, 192)                                        \
  K(OpenInterest, OpenInterestTick, "open_interest", VELQOR_FIELDS_OPEN_INTEREST, Generic, 64)   \
  K(MarketValue, MarketValueTick, "market_value", VELQOR_FIELDS_MARKET_VALUE, Generic, 64)       \
  K(Price, PriceTick, "price", VELQOR_FIELDS_PRICE, Generic, 64)                                 \
  K(IndexPriceAtTime, IndexPriceAtTimeTick, "index_price_at_time",                               \
    VELQOR_FIELDS_INDEX_PRICE_AT_TIME, Generic, 128)                                             \
  K(InterestRate, InterestRateTick, "interest_rate", VELQOR_FIELDS_INTEREST_RATE, Generic, 64)   \
  K(Iv, IvTick, "iv", VELQOR_FIELDS_IV, Generic, 128)                                            \
  K(CalendarDay, CalendarDay, "calendar_day", VELQOR_FIELDS_CALENDAR_DAY, Calendar, 64)          \
  K(OptionContract, OptionContract, "option_contract", VELQOR_FIELDS_OPTION_CONTRACT,            \
    OptionContract, 48)                                                                          \
  K(GreeksAll, GreeksAllTick, "greeks_all", VELQOR_FIELDS_GREEKS_ALL, Generic, 256)              \
  K(GreeksEod, GreeksEodTick, "greeks_eod", VELQOR_FIELDS_GREEKS_EOD, Generic, 384)              \
  K(GreeksFirstOrder, GreeksFirstOrderTick, "greeks_first_order",                                \
    VELQOR_FIELDS_GREEKS_FIRST_ORDER, Generic, 128)                                              \
  K(GreeksSecondOrder, GreeksSecondOrderTick, "greeks_second_order",                             \
    VELQOR_FIELDS_GREEKS_SECOND_ORDER, Generic, 128)                                             \
  K(GreeksThirdOrder, GreeksThirdOrderTick, "greeks_third_order",                                \
    VELQOR_FIELDS_GREEKS_THIRD_ORDER, Generic, 128)                                              \
  K(TradeGreeksAll, TradeGreeksAllTick, "trade_greeks_all", VELQOR_FIELDS_TRADE_GREEKS_ALL,      \
    Generic, 320)                                                                                \
  K(TradeGreeksFirstOrder, TradeGreeksFirstOrderTick, "trade_greeks_first_order",                \
    VELQOR_FIELDS_TRADE_GREEKS_FIRST_ORDER, Generic, 192)                                        \
  K(TradeGreeksSecondOrder, TradeGreeksSecondOrderTick, "trade_greeks_second_order",             \
    VELQOR_FIELDS_TRADE_GREEKS_SECOND_ORDER, Generic, 192)                                       \
  K(TradeGreeksThirdOrder, TradeGreeksThirdOrderTick, "trade_greeks_third_order",                \
    VELQOR_FIELDS_TRADE_GREEKS_THIRD_ORDER, Generic, 192)                                        \
  K(TradeGreeksImpliedVolatility, TradeGreeksImpliedVolatilityTick,                              \
    "trade_greeks_implied_volatility", VELQOR_FIELDS_TRADE_GREEKS_IMPLIED_VOLATILITY, Generic,   \
    128)
// clang-format on
