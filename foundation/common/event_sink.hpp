#pragma once
// Where modules send events for the pages; the shell implements it over the webview framework.
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmar {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event to the pages of all windows. A failure to send is the sink's business.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace quillmar
