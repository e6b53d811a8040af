// Test clock, fail points and server information.
#include "docstore/command_context.h"

namespace docstore::cmds {

// Handles the commands that set or read shared server state for tests and monitoring: the
// failCommand fail point, the settable clock, a few parameters and a status summary. A handler
// that takes a main argument reads it from the first field of the command document, checks it and
// answers through ok_reply, while fail ends it with an error code. Fail point settings live in
// c.st.fail_point and are changed under its mutex. The clock handlers work on c.st.clock and reply
// with the time it then shows, which the status summary reports too.
std::string cmd_configure_fail_point(Ctx& c) {
  const Value& name = c.cmd.fields().front().second;
  if (!name.is_string() || name.as_string() != "failCommand") fail(2, "docstore has only the failCommand fail point");
  check_fields(c.cmd, "configureFailPoint", {"mode", "data"});
  FailPoint& fp = c.st.fail_point;
  std::lock_guard lk(fp.mu);
  const Value* mode = c.cmd.get("mode");
  if (!mode) fail(9, "missing mode");
  if (mode->is_string() && mode->as_string() == "off") {
    // Only the flag is cleared. The commands, error code and other settings stay stored until the
    // next activation resets them.
    fp.active = false;
    return ok_reply({});
  }
  fp.skip = 0;
  if (mode->is_string() && mode->as_string() == "alwaysOn") {
    // -1 stands for no limit on the number of failures, and being nonzero it also makes the fail
    // point active at the end.
    fp.times = -1;
  } else if (mode->is_document() && mode->as_document().get("times")) {
    fp.times = mode->as_document().get("times")->integer();
  } else if (mode->is_document() && mode->as_document().get("skip") && mode->as_document().get("skip")->is_number()) {
    // The first n matching commands pass, every later one fails.
    fp.times = -1;
    // {skip: 3} stores skip 3 with unlimited times, and a negative count such as -2 becomes 0.
    fp.skip = std::max<int64_t>(0, mode->as_document().get("skip")->integer());
  } else {
    fail(2, "mode must be \"alwaysOn\", \"off\", {times: n} or {skip: n}");
  }
  const Document* data = opt_doc(c.cmd, "data", "configureFailPoint");
  // Each activation replaces the settings whole: a key left out of data must not keep its value
  // from an earlier activation.
  fp.commands.clear();
  fp.ns.clear();
  fp.error_code = 0;
  fp.close_connection = false;
  fp.block_ms = 0;
  fp.error_labels.clear();
  fp.write_concern_error.clear();
  if (data) {
    for (const auto& [k, v] : *data) {
      if (k == "failCommands" && v.is_array()) {
        for (const auto& e : v.as_array())
          if (e.is_string()) fp.commands.push_back(e.as_string());
      } else if (k == "errorCode" && v.is_number()) {
        fp.error_code = static_cast<int>(v.integer());
      } else if (k == "closeConnection") {
        fp.close_connection = truthy_field(v);
      } else if (k == "blockConnection") {
        if (!truthy_field(v)) fp.block_ms = 0;
      } else if (k == "blockTimeMS" && v.is_number()) {
        fp.block_ms = v.integer();
      } else if (k == "errorLabels" && v.is_array()) {
        // A BSON document cannot be a bare array here, so the labels are wrapped under the key
        // "l", and whoever reads these bytes must unwrap it.
        Document d;
        d.append("l", v);
        fp.error_labels = core::to_bson_bytes(d);
      } else if (k == "writeConcernError" && v.is_document()) {
        fp.write_concern_error = core::to_bson_bytes(v.as_document());
      } else if (k == "namespace" && v.is_string()) {
        fp.ns = v.as_string();
      } else if (k == "appName" || k == "errorExtraInfo") {
      } else {
        fail(40415, "BSON field 'configureFailPoint.data." + k + "' is an unknown field.");
      }
    }
    // Checked after the loop because the keys may come in any order: {blockTimeMS: 100} without
    // blockConnection ends with no delay.
    if (!data->get("blockConnection")) fp.block_ms = 0;
  }
  // {times: 0} therefore leaves the fail point inactive, while {times: 2} and the unlimited -1
  // turn it on.
  fp.active = fp.times != 0;
  return ok_reply({});
}

// ---- Test clock and server info -----------------------------------------------------------------

std::string cmd_set_clock(Ctx& c) {
  check_fields(c.cmd, "setClock", {"mode"});
  const Value& v = c.cmd.fields().front().second;
  std::string mode = "fixed";
  if (const Value* mv = c.cmd.get("mode")) {
    if (!mv->is_string() || (mv->as_string() != "fixed" && mv->as_string() != "running"))
      fail(2, "setClock mode must be \"fixed\" or \"running\"");
    mode = mv->as_string();
  }
  // Null returns to system time, and the mode, though checked, then has no effect.
  if (v.is_null()) c.st.clock.set_system();
  else if (v.is_datetime()) c.st.clock.set(v.as_datetime().ms, mode == "running");
  else if (v.is_string()) {
    auto t = parse_iso8601(v.as_string());
    if (!t) fail(2, "setClock needs a date");
    c.st.clock.set(*t, mode == "running");
  } else fail(2, "setClock needs a date or null");
  Document d;
  d.append("now", core::DateTime{c.st.clock.now_ms()});
  return ok_reply(std::move(d));
}

std::string cmd_advance_clock(Ctx& c) {
  check_fields(c.cmd, "advanceClock", {});
  const Value& v = c.cmd.fields().front().second;
  if (!v.is_number()) fail(2, "advanceClock needs milliseconds");
  c.st.clock.advance(v.integer());
  Document d;
  d.append("now", core::DateTime{c.st.clock.now_ms()});
  return ok_reply(std::move(d));
}

std::string cmd_get_clock(Ctx& c) {
  Document d;
  d.append("now", core::DateTime{c.st.clock.now_ms()});
  return ok_reply(std::move(d));
}

std::string cmd_get_parameter(Ctx& c) {
  Document d;
  bool all = false;
  const Value& v = c.cmd.fields().front().second;
  // Either "*" or {allParameters: true} asks for everything; otherwise parameters are asked for by
  // name.
  if (v.is_string() && v.as_string() == "*") all = true;
  if (v.is_document()) all = opt_bool(v.as_document(), "allParameters", false, "getParameter");
  // The presence of the key is enough, whatever its value.
  auto want = [&](const char* k) { return all || c.cmd.get(k); };
  if (want("featureCompatibilityVersion")) {
    Document f;
    f.append("version", "6.0");
    d.append("featureCompatibilityVersion", std::move(f));
  }
  if (want("enableTestCommands")) d.append("enableTestCommands", c.st.test_commands);
  if (want("authenticationMechanisms"))
    d.append("authenticationMechanisms", Array{Value("SCRAM-SHA-1"), Value("SCRAM-SHA-256")});
  // An unknown name is an error only when no known one was asked for with it.
  if (d.empty() && !all) fail(72, "no option found to get");
  return ok_reply(std::move(d));
}

std::string cmd_server_status(Ctx& c) {
  Document d;
  d.append("host", "docstore");
  d.append("version", "6.0.0");
  d.append("process", "docstore");
  // Measured with Clock, not with the settable c.st.clock, so setClock moves localTime but not the
  // uptime.
  d.append("uptime", std::chrono::duration<double>(Clock::now() - c.st.started).count());
  d.append("localTime", core::DateTime{c.st.clock.now_ms()});
  Document conns;
  conns.append("current", static_cast<int32_t>(c.st.connections.load()));
  d.append("connections", std::move(conns));
  return ok_reply(std::move(d));
}

}  // namespace docstore::cmds
