#include "commands/command.h"

namespace quillorin::commands {

const std::any& Args::at(std::string_view key) const {
  static const std::any kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

void Registry::attach(std::string_view command, Handler handler) {
  handlers_.insert_or_assign(std::string(command), std::move(handler));
}

void Registry::attach_record(std::string_view record, RecordReader reader) {
  readers_.insert_or_assign(std::string(record), std::move(reader));
}

const Handler* Registry::handler(std::string_view command) const {
  auto it = handlers_.find(command);
  return it == handlers_.end() ? nullptr : &it->second;
}

const RecordReader* Registry::record_reader(std::string_view record) const {
  auto it = readers_.find(record);
  return it == readers_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::attached_commands() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

}  // namespace quillorin::commands
