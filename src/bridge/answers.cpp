/*
 * Builds the bridge's shared HTTP answers; refusal and notFound put their message in a JSON object
 * and pass it through jsonAnswer, which ends the body with a line feed.
 */
#include "bridge/answers.hpp"

namespace kiv::bridge {

http::Response jsonAnswer(int status, const json::SortedObject& obj, const char* contentType) {
  http::Response r;
  r.status = status;
  // Null keeps the content type that http::Response starts with.
  if (contentType) r.contentType = contentType;
  obj.encode(r.body);
  r.body.push_back('\n');
  return r;
}

http::Response refusal(const std::string& message) {
  json::SortedObject o;
  o.set("ok", false).set("error", message);
  return jsonAnswer(400, o, nullptr);
}

http::Response notFound(const std::string& message) {
  json::SortedObject o;
  o.set("ok", false).set("error", message);
  return jsonAnswer(404, o, kJSON);
}

http::Response internalError() { return http::Response{500, http::kDefaultContentType, "internal error\n"}; }

}  // namespace kiv::bridge
