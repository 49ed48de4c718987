// Every log target of the library. Python programs see each as the logger of the same dotted
// name ("velqor::strelq::io_loop" is the logger "velqor.strelq.io_loop"); the logging bridge
// reads the levels of these names alone to learn which events anyone wants, however many
// loggers the program has. A test checks that the sources log to no target missing here.
#pragma once

#include <string_view>

namespace velqor::obs {

inline constexpr std::string_view kLogTargets[] = {
    "flatfiles",
    "velqor::auth::kaevel",
    "velqor::auth::session",
    "velqor::client",
    "velqor::config::env",
    "velqor::dravoq::client",
    "velqor::dravoq::decode::extract",
    "velqor::dravoq::decode::headers",
    "velqor::dravoq::endpoints",
    "velqor::dravoq::macros",
    "velqor::dravoq::shard",
    "velqor::observability",
    "velqor::python",
    "velqor::runtime",
    "velqor::strelq",
    "velqor::strelq::affinity",
    "velqor::strelq::connection",
    "velqor::strelq::decode",
    "velqor::strelq::delta",
    "velqor::strelq::framing",
    "velqor::strelq::io_loop",
    "velqor::strelq::io_loop::login",
    "velqor::strelq::io_loop::ping",
    "velqor::strelq::poller",
};

}  // namespace velqor::obs
