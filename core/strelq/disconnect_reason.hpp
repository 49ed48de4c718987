// Why the server ended a feed session: the reason table shared with the flat-file session, under
// the feed's names.
#pragma once

#include "core/kovra/types/disconnect_reason.hpp"

namespace velqor::strelq {

using kovra::DisconnectReason;
using kovra::DisconnectReasonRow;
using kovra::find_reason;
using kovra::is_permanent;
using kovra::kAccountAlreadyConnected;
using kovra::kDisconnectReasons;
using kovra::kPermanentReasonMask;
using kovra::kServerRestarting;
using kovra::kTimedOut;
using kovra::kTooManyRequests;
using kovra::kUnspecified;
using kovra::reason_from_payload;
using kovra::reason_from_wire;
using kovra::reason_name;

}  // namespace velqor::strelq
