#include "domain/activity.h"

namespace dramlet::domain {

void AppendLogJson(std::string& out, const ActivityRequest& request) {
  json::Writer w(out, json::Mode::kPlain);
  w.BeginObject();
  w.Key("Id");
  w.String(request.Id);
  w.Key("Body");
  // Only a NaN or infinite number fails, and the reader never produces one; a body built by
  // hand with one is shown as null rather than as broken JSON.
  if (!w.FreeForm(request.Body)) w.Null();
  w.Key("Path");
  w.String(request.Path);
  w.Key("Port");
  w.Int(request.Port);
  w.Key("Secure");
  w.Bool(request.Secure);
  w.Key("Verb");
  w.String(request.Verb);
  w.EndObject();
}

void AppendLogJson(std::string& out, const ActivityResponse& response) {
  json::Writer w(out, json::Mode::kPlain);
  w.BeginObject();
  w.Key("Id");
  w.String(response.Id);
  w.Key("StatusCode");
  w.Int(response.StatusCode);
  w.Key("Body");
  w.String(response.Body);
  w.EndObject();
}

}  // namespace dramlet::domain
