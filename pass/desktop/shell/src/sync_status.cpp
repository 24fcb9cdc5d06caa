/*
 * Renders a SyncStatus as JSON with a fixed key order, and a VaultFileProblem as one line of
 * debug-style text. Absent optional values are written as null instead of being left out, so a
 * reader finds the same top-level keys each time.
 */
#include "zu/pass/shell/sync_status.hpp"

#include <cstdio>

namespace zu::pass {

namespace {

// Debug-style quoting, so a detail with quotes or line breaks stays on one line.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test for
    // control characters; as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

json::OrderedValue sync_status_to_json(const SyncStatus& status) {
  using json::OrderedValue;
  OrderedValue out = OrderedValue::object();
  out["state"] = status.state;
  out["folder"] = status.folder ? OrderedValue(*status.folder) : OrderedValue(nullptr);
  out["lastOk"] = status.last_ok ? OrderedValue(*status.last_ok) : OrderedValue(nullptr);
  out["problem"] = status.problem ? vault_file_problem_to_json(*status.problem) : OrderedValue(nullptr);
  out["last"] = status.last ? vault_load_result_to_json(*status.last) : OrderedValue(nullptr);
  OrderedValue devices = OrderedValue::array();
  for (const auto& d : status.devices) {
    OrderedValue row = OrderedValue::object();
    row["id"] = d.id;
    row["name"] = d.name;
    row["at"] = d.at;
    row["this"] = d.is_this;
    devices.push_back(std::move(row));
  }
  out["devices"] = std::move(devices);
  return out;
}

std::string vault_file_problem_text(const VaultFileProblem& problem) {
  switch (problem.kind) {
    case VaultFileProblem::Kind::Unreachable: return "Unreachable { detail: " + debug_quoted(problem.detail) + " }";
    case VaultFileProblem::Kind::NewerVersion: return "NewerVersion";
    case VaultFileProblem::Kind::DifferentVault: return "DifferentVault { vault_id: " + debug_quoted(problem.vault_id) + " }";
    // Leaves the switch for the final return, which also covers a value outside the enumeration.
    case VaultFileProblem::Kind::Damaged: break;
  }
  return "Damaged";
}

}  // namespace zu::pass
