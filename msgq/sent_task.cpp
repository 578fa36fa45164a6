#include "msgq/sent_task.hpp"

#include "platform/json.hpp"

namespace agent::msgq {

std::string EncodeSentTask(const SentTask& t) {
  platform::OrderedJson o = platform::OrderedJson::object();
  o["taskId"] = t.taskId;
  o["kind"] = t.kind;
  o["task"] = t.task;
  o["sns"] = t.sns;
  o["group"] = t.group;
  o["expected"] = t.expected;
  o["expectCount"] = t.expectCount;
  o["notSent"] = t.notSent;
  o["sentAt"] = t.sentAt;
  return platform::ToJson(o);
}

platform::Result<SentTask> DecodeSentTask(std::string_view body) {
  auto v = platform::ParseJson(body);
  if (!v) return v.Err();
  if (!v->is_object()) return platform::Error::Make("a sent task must be a JSON object");
  SentTask t;
  if (auto e = platform::RecordReader(*v)
                   .Field("taskId", t.taskId)
                   .Field("kind", t.kind)
                   .Field("task", t.task)
                   .Field("sns", t.sns)
                   .Field("group", t.group)
                   .Field("expected", t.expected)
                   .Field("expectCount", t.expectCount)
                   .Field("notSent", t.notSent)
                   .Field("sentAt", t.sentAt)
                   .Done()) {
    return e;
  }
  if (t.taskId.empty()) return platform::Error::Make("a sent task needs a taskId");
  return t;
}

}  // namespace agent::msgq
