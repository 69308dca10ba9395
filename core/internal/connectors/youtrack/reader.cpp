// Reading the activities pages: the user, the items with their tolerant
// added and removed values, the author filter and the item cap.
#include <fmt/format.h>

#include "internal/base/text.hpp"
#include "internal/connectors/webapi/answer.hpp"
#include "internal/connectors/youtrack/youtrack.hpp"

namespace qor::youtrack::internal {

namespace {

using webapi::ReadInt;
using webapi::ReadObject;
using webapi::ReadString;

constexpr const char* kFields =
    "activities(id,timestamp,author(id,login),category(id),field(name,presentation),targetMember,"
    "target(id,idReadable,summary,text,project(shortName),issue(id,idReadable,summary,project("
    "shortName)),duration(minutes,presentation),date),added(id,name,login,text,idReadable,"
    "presentation,duration(minutes,presentation),date),removed(id,name,login,text,idReadable,"
    "presentation)),hasAfter,afterCursor";
constexpr const char* kCategories =
    "IssueCreatedCategory,IssueResolvedCategory,CustomFieldCategory,SummaryCategory,"
    "DescriptionCategory,CommentsCategory,WorkItemCategory,LinksCategory,TagsCategory,"
    "ProjectCategory";

Result<std::optional<WorkDuration>> ReadDuration(const Json& obj) {
  QOR_ASSIGN_OR_RETURN(const Json* d, ReadObject(obj, "duration"));
  if (d == nullptr) return std::optional<WorkDuration>();
  WorkDuration out;
  if (auto it = d->find("minutes"); it != d->end() && !it->is_null()) {
    int64_t m = 0;
    QOR_RETURN_IF_ERROR(ReadInt(*d, "minutes", m));
    out.Minutes = m;
  }
  QOR_RETURN_IF_ERROR(ReadString(*d, "presentation", out.Presentation));
  return std::optional<WorkDuration>(std::move(out));
}

Status ReadProject(const Json& obj, std::string& out) {
  QOR_ASSIGN_OR_RETURN(const Json* p, ReadObject(obj, "project"));
  if (p == nullptr) return OK();
  return ReadString(*p, "shortName", out);
}

Status ReadIssueRef(const Json& j, IssueRef& out) {
  QOR_RETURN_IF_ERROR(ReadString(j, "id", out.ID));
  QOR_RETURN_IF_ERROR(ReadString(j, "idReadable", out.IDReadable));
  QOR_RETURN_IF_ERROR(ReadString(j, "summary", out.Summary));
  return ReadProject(j, out.Project);
}

Result<Value> ReadValue(const Json& j) {
  Value v;
  if (j.is_null()) return v;
  if (!j.is_object()) return Fail(JSONTypeError(j, "value", "object"));
  QOR_RETURN_IF_ERROR(ReadString(j, "id", v.ID));
  QOR_RETURN_IF_ERROR(ReadString(j, "name", v.Name));
  QOR_RETURN_IF_ERROR(ReadString(j, "login", v.Login));
  QOR_RETURN_IF_ERROR(ReadString(j, "text", v.Text));
  QOR_RETURN_IF_ERROR(ReadString(j, "idReadable", v.IDReadable));
  QOR_RETURN_IF_ERROR(ReadString(j, "presentation", v.Presentation));
  QOR_RETURN_IF_ERROR(ReadString(j, "$type", v.Type));
  QOR_ASSIGN_OR_RETURN(v.Duration, ReadDuration(j));
  return v;
}

Result<Item> ReadItem(const Json& j) {
  Item item;
  if (j.is_null()) return item;
  if (!j.is_object()) return Fail(JSONTypeError(j, "activities", "activity"));
  QOR_RETURN_IF_ERROR(ReadString(j, "id", item.ID));
  item.Timestamp = webapi::ItemMillis(j, "timestamp");
  QOR_ASSIGN_OR_RETURN(const Json* author, ReadObject(j, "author"));
  if (author != nullptr) {
    User u;
    QOR_RETURN_IF_ERROR(ReadString(*author, "id", u.ID));
    QOR_RETURN_IF_ERROR(ReadString(*author, "login", u.Login));
    item.Author = std::move(u);
  }
  QOR_ASSIGN_OR_RETURN(const Json* category, ReadObject(j, "category"));
  if (category != nullptr) QOR_RETURN_IF_ERROR(ReadString(*category, "id", item.Category));
  QOR_ASSIGN_OR_RETURN(const Json* field, ReadObject(j, "field"));
  if (field != nullptr) {
    item.HasField = true;
    QOR_RETURN_IF_ERROR(ReadString(*field, "name", item.FieldName));
    QOR_RETURN_IF_ERROR(ReadString(*field, "presentation", item.FieldPresentation));
  }
  QOR_RETURN_IF_ERROR(ReadString(j, "targetMember", item.TargetMember));
  QOR_ASSIGN_OR_RETURN(const Json* target, ReadObject(j, "target"));
  if (target != nullptr) {
    QOR_RETURN_IF_ERROR(ReadIssueRef(*target, item.Target.Self));
    QOR_RETURN_IF_ERROR(ReadString(*target, "text", item.Target.Text));
    QOR_ASSIGN_OR_RETURN(const Json* issue, ReadObject(*target, "issue"));
    if (issue != nullptr) {
      IssueRef ref;
      QOR_RETURN_IF_ERROR(ReadIssueRef(*issue, ref));
      item.Target.Issue = std::move(ref);
    }
    QOR_ASSIGN_OR_RETURN(item.Target.Duration, ReadDuration(*target));
  }
  if (auto it = j.find("added"); it != j.end()) item.Added = ReadValues(*it);
  if (auto it = j.find("removed"); it != j.end()) item.Removed = ReadValues(*it);
  return item;
}

struct Page {
  std::vector<Item> items;
  bool has_after = false;
  std::string after_cursor;
};

webapi::Decoder ReadPage(Page& out) {
  return [&out](const Json& j) -> Status {
    if (j.is_null()) return OK();
    if (!j.is_object()) return Fail(JSONTypeError(j, "activitiesPage", "object"));
    QOR_ASSIGN_OR_RETURN(const Json* list, webapi::ReadList(j, "activities"));
    if (list != nullptr) {
      for (const Json& a : *list) {
        QOR_ASSIGN_OR_RETURN(Item item, ReadItem(a));
        out.items.push_back(std::move(item));
      }
    }
    QOR_RETURN_IF_ERROR(webapi::ReadBool(j, "hasAfter", out.has_after));
    return ReadString(j, "afterCursor", out.after_cursor);
  };
}

}  // namespace

std::vector<Value> ReadValues(const Json& v) {
  // A list of value records, as the fields parameter asks for.
  if (v.is_array()) {
    std::vector<Value> out;
    bool ok = true;
    for (const Json& e : v) {
      auto val = ReadValue(e);
      if (!val) {
        ok = false;
        break;
      }
      out.push_back(std::move(*val));
    }
    if (ok) return out;
  }
  // One value record that names something.
  if (v.is_object()) {
    if (auto val = ReadValue(v)) {
      if (!val->Name.empty() || !val->IDReadable.empty() || !val->Presentation.empty() ||
          !val->Login.empty() || !val->Text.empty()) {
        return {std::move(*val)};
      }
    }
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return {};
    return {Value{.Text = s}};
  }
  // Anything else is shown as the JSON it is.
  std::string raw(TrimSpace(DumpJSON(v, -1, false)));
  if (raw.empty() || raw == "null") return {};
  return {Value{.Presentation = raw}};
}

std::string Label(const Value& v) {
  for (const std::string* s : {&v.Name, &v.IDReadable, &v.Presentation, &v.Login, &v.Text}) {
    if (!s->empty()) return *s;
  }
  return "";
}

std::string Label(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) {
    std::string l = Label(v);
    if (l.empty()) continue;
    if (!out.empty()) out += ", ";
    out += l;
  }
  return out;
}

Result<webapi::Batch> Reader::Fetch(const Context& ctx, Time since) {
  if (!me_) {
    User me;
    QOR_RETURN_IF_ERROR(client_.Get(ctx, "api/users/me", {{"fields", {"id,login"}}}, [&](const Json& j) -> Status {
      if (j.is_null()) return OK();
      if (!j.is_object()) return Fail(JSONTypeError(j, "user", "object"));
      QOR_RETURN_IF_ERROR(ReadString(j, "id", me.ID));
      return ReadString(j, "login", me.Login);
    }));
    me_ = std::move(me);
  }
  webapi::Values query{{"fields", {kFields}},
                       {"categories", {kCategories}},
                       {"start", {std::to_string(since.UnixMilli())}},
                       {"end", {std::to_string(now_().Add(std::chrono::minutes(1)).UnixMilli())}},
                       {"$top", {std::to_string(kPageSize)}}};
  if (!query_.empty()) query["issueQuery"] = {query_};
  webapi::Batch batch;
  size_t read = 0;
  bool first = true;
  Time newest = since;
  while (read < kMaxItems) {
    if (no_author_) {
      query.erase("author");
    } else {
      query["author"] = {me_->ID.empty() ? me_->Login : me_->ID};
    }
    Page page;
    auto got = client_.Get(ctx, "api/activitiesPage", query, ReadPage(page));
    if (!got) {
      // A server that refuses the author filter: the items are filtered
      // here instead, for the rest of the Run.
      if (first && !no_author_ && webapi::IsStatus(got.error(), {400})) {
        no_author_ = true;
        continue;
      }
      return Fail(got.error());
    }
    first = false;
    read += page.items.size();
    for (const Item& item : page.items) {
      if (item.Timestamp && newest < *item.Timestamp) newest = *item.Timestamp;
      if (auto ev = Convert(item, since)) batch.Events.push_back(std::move(*ev));
    }
    if (!page.has_after || page.after_cursor.empty() || page.items.empty()) return batch;
    query["cursor"] = {page.after_cursor};
  }
  // The server offers more than one pass reads. Its items come oldest
  // first, so the next pass goes on from the newest one read; starting from
  // since again would read the same items and never reach the newer ones.
  batch.Capped = true;
  batch.Resume = newest;
  return batch;
}

}  // namespace qor::youtrack::internal
