// What the Python Config properties say about themselves: the setter's parameter name (which a
// conversion error's note names) and the property's meaning. Types, defaults, units and value
// names come from the key table; every attribute of the table has a row here (checked at
// compile time).
#pragma once

#include <string_view>

namespace velqor::py::config_docs {

// A row holds three views of string literals, so it owns nothing, can be built at compile time and
// its text lives as long as the program. The members share one type and the rows fill them by
// position: two texts swapped in a row still compile, and the mistake shows only in the
// documentation or in an error note.
struct AttrDoc {
  // The lookup key. Both functions below compare it exactly, including case, and stop at the first
  // match, so a second row with the same attribute would never be read.
  std::string_view attribute;
  // Not a key: many rows share "ms", "secs" or "n". It is empty for market_data_environment and
  // streaming_environment, so code that puts it into a message has to cope with an empty name.
  std::string_view param;
  // Says what special values do, such as 0 turning a limit off or None handing the choice to the
  // library. Long texts are adjacent literals that the compiler joins without a separator, so each
  // piece that breaks between words must end with its own space.
  std::string_view meaning;
};

// Being inline, the table is one object for the whole program, so a reference to a row is good
// everywhere and at any time. The array takes its length from its rows, and adding one needs no
// other change here. The order matters in one place: the first row is also what find() gives for a
// name it does not know, so a new first row changes that result.
inline constexpr AttrDoc kAttrDocs[] = {
    {"market_data_host", "host",
     "gRPC host of DRAVOQ; an explicit host wins over the host of the market-data environment."},
    {"market_data_port", "port", "gRPC port of DRAVOQ."},
    {"market_data_tls", "tls",
     "TLS on the DRAVOQ channels. False talks plain h2c and is allowed only to a loopback host "
     "(refused when a client connects)."},
    {"request_timeout_secs", "secs",
     "Default per-request deadline in seconds; a stored 0 is read as 300 when a request starts."},
    {"warn_on_buffered_threshold_bytes", "n",
     "Size of a buffered response above which a warning is logged; 0 turns the warning off."},
    {"market_data_stream_window_size_kb", "kb",
     "Initial per-stream HTTP/2 window in KB (clamped when a client connects)."},
    {"market_data_connection_window_size_kb", "kb",
     "Initial connection HTTP/2 window in KB (clamped when a client connects)."},
    {"max_concurrent_requests", "n",
     "Channel-pool and request-semaphore size; None sizes it from the subscription tier."},
    {"shard_concurrency", "n",
     "Cap on the concurrent sub-requests of one sharded pull; None means the pool size."},
    {"bulk_fetch", "policy", "Sharding of large history pulls: \"auto\" or \"off\"."},
    {"worker_threads", "n",
     "Worker count of the process-wide runtime; None means one per logical CPU, 0 means one. "
     "Only the first client of the process applies it."},
    {"streaming_timeout_ms", "ms", "No-frames deadline of the streaming connection."},
    {"streaming_ring_size", "n",
     "Slots of the streaming event ring (a power of two is required when a client connects)."},
    {"streaming_ping_interval_ms", "ms", "Heartbeat interval of the streaming connection."},
    {"streaming_connect_timeout_ms", "ms", "Connect time-out per streaming server."},
    {"streaming_io_read_slice_ms", "ms", "Blocking-read slice of the streaming I/O loop."},
    {"streaming_keepalive_idle_secs", "secs", "TCP keep-alive idle time."},
    {"streaming_keepalive_interval_secs", "secs", "Interval between TCP keep-alive probes."},
    {"streaming_keepalive_retries", "n", "Unanswered probes before the connection is dead."},
    {"park_interval_us", "us", "Sleep of the park and backoff wait modes, in microseconds."},
    {"wait_mode", "mode",
     "How the streaming consumer waits on an empty ring: \"spin\", \"busyspin\", \"park\" or "
     "\"backoff\"."},
    {"consumer_cpu", "core",
     "CPU core the streaming consumer thread is pinned to; None leaves it unpinned. A bad core is "
     "ignored when pinning."},
    {"reconnect_policy", "policy",
     "Streaming reconnect policy: \"auto\" or \"manual\" (\"custom\" while a reconnect_callback "
     "is installed). Setting \"auto\" restores the built-in attempt limits."},
    {"reconnect_wait_ms", "ms",
     "First delay of the generic-transient reconnect ladder (doubles per attempt)."},
    {"reconnect_wait_max_ms", "ms", "Cap of the generic-transient reconnect ladder."},
    {"reconnect_wait_rate_limited_ms", "ms", "Delay after a TooManyRequests disconnect."},
    {"reconnect_wait_server_restart_ms", "ms", "Delay after a ServerRestarting disconnect."},
    {"reconnect_replay_pace_ms", "ms", "Pause between replay bursts; 0 removes it."},
    {"reconnect_replay_burst_size", "n",
     "Subscription frames per replay burst after a reconnect (at least 1 when a client "
     "connects)."},
    {"reconnect_jitter", "mode", "Jitter applied to every reconnect delay: \"full\" or \"none\"."},
    {"reconnect_max_attempts", "max_attempts",
     "Generic-transient attempt budget; only under the \"auto\" policy (reads its built-in value "
     "otherwise)."},
    {"reconnect_max_rate_limited_attempts", "max_rate_limited_attempts",
     "Rate-limited attempt budget; only under the \"auto\" policy."},
    {"reconnect_max_server_restart_attempts", "n",
     "ServerRestarting attempt budget; only under the \"auto\" policy."},
    {"reconnect_max_elapsed_secs", "secs",
     "Wall-clock envelope of a reconnect sequence; 0 disables it. Only under the \"auto\" "
     "policy."},
    {"reconnect_stable_window_secs", "secs",
     "Data-flow time after which the attempt counters reset. Only under the \"auto\" policy."},
    {"retry_initial_delay_ms", "ms", "First backoff delay of the market-data retry policy."},
    {"retry_max_delay_ms", "ms", "Backoff cap of the market-data retry policy."},
    {"retry_max_elapsed_secs", "secs", "Wall-clock envelope of one retry sequence; 0 disables it."},
    {"retry_max_attempts", "n", "Total attempt budget; 1 disables retry."},
    {"retry_jitter", "jitter",
     "Full jitter on the retry ladder; False gives the deterministic ladder."},
    {"flatfiles_initial_backoff_secs", "secs",
     "First flat-file retry delay (doubles per attempt)."},
    {"flatfiles_max_backoff_secs", "secs", "Flat-file retry delay cap."},
    {"flatfiles_connect_timeout_secs", "secs",
     "Connect and login time-out of one flat-file host attempt."},
    {"flatfiles_read_timeout_secs", "secs", "Wait for the next flat-file response frame."},
    {"flatfiles_max_attempts", "n", "Attempt budget of a flat-file download."},
    {"flatfiles_jitter", "jitter", "Full jitter on the flat-file retry ladder."},
    {"flatfiles_servers", "servers",
     "Flat-file servers as \"host:port\" texts, tried in order (a list, or one comma-separated "
     "str)."},
    {"flatfiles_spki_pins", "pins",
     "Accepted flat-file server keys: hex SHA-256 digests of the SubjectPublicKeyInfo (a list, or "
     "one comma-separated str); any one passes, so a key can rotate."},
    {"flatfiles_desk_version", "version", "Desktop version text the flat-file login sends."},
    {"kaevel_url", "url", "URL of the Kaevel login (stored unchecked)."},
    {"client_type", "client_type", "Client identifier sent with every request."},
    {"market_data_environment", "", "Market-data environment: \"PROD\" or \"STAGE\"."},
    {"streaming_environment", "", "Streaming environment: \"PROD\", \"STAGE\" or \"DEV\"."},
    {"streaming_hosts", "hosts",
     "Streaming servers as \"host:port\" texts, tried in order (a list, or one comma-separated "
     "str); a set list wins over the environment's servers; None (read or written) means the "
     "environment's servers."},
    {"streaming_spki_pins", "pins",
     "Accepted streaming server keys: hex SHA-256 digests of the SubjectPublicKeyInfo (a list, or "
     "one comma-separated str); any one passes, so a key can rotate."},
};

// Tells a real row from the fallback of find(), which cannot report a miss. Being constexpr, it
// can be used in a static_assert over a list of attribute names. For example, "wait_mode" gives
// true, while "Wait_Mode" and an empty name give false.
constexpr bool documented(std::string_view attribute) {
  // A linear scan is enough for a table of this size and needs no sorted order, so rows can stay
  // grouped by subject.
  for (const AttrDoc& d : kAttrDocs) {
    // Equality of string views needs equal length as well as equal characters, so a prefix does
    // not count: "reconnect_wait" does not match the row of "reconnect_wait_ms".
    if (d.attribute == attribute) return true;
  }
  // Reached only after every row has been compared, so a false result means that the table has no
  // such attribute.
  return false;
}

// The row of an attribute of the key table (every one has a row).
constexpr const AttrDoc& find(std::string_view attribute) {
  // The loop variable must stay a reference. With a copy, the return below would refer to a local
  // that is gone when the function ends.
  for (const AttrDoc& d : kAttrDocs) {
    // Returns the row in the table itself, so the caller may keep the reference or the views in it
    // without copying the text.
    if (d.attribute == attribute) return d;
  }
  // A reference has to refer to something, so an unknown name gets the row of market_data_host,
  // with no error. Call documented() first when the name may not be in the table.
  return kAttrDocs[0];
}

}  // namespace velqor::py::config_docs
