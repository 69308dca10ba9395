// What a connector's Run is given: its interval, its options table, the
// lookups of values already stored and where each pass's outcome goes. Apart
// from connector.hpp, so that the many
// units that only name the connector contract do not compile the full JSON
// header; a unit that builds or reads the options includes this one.
#pragma once

#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/connector/connector.hpp"

namespace qor::connector {

struct RunOptions {
  Duration Interval{0};
  connector::Options Options = Json::object();
  KnownFunc Known;
  KnownAtFunc KnownAt;
  // How each pass ended, for the runtime's record of the connector; may be
  // absent.
  OutcomeFunc Outcome;
};

}  // namespace qor::connector
