/*
 * Describes the input of the capabilities from one flat table, a row per parameter. SchemaFor
 * scans all rows, keeps those whose cap equals the requested name and turns each into a JSON entry
 * under its key.
 */
#include "capabilities/schema.h"

namespace capabilities {
namespace {

// One parameter of one capability. An empty items means the entry gets no "items" object, as for
// the string parameters.
struct Field {
  std::string_view cap, key, type, items, description;
};

constexpr Field kFields[] = {
    {"ask_anything", "question", "string", "", "提问的内容"},
    {"ask_anything", "images", "array", "string", "图片路径列表"},
    {"ask_anything", "history", "array", "ARRAY", "历史消息列表"},
    {"ask_zero", "question", "string", "", "提问的内容"},
    {"ask_zero", "history", "array", "ARRAY", "历史消息列表"},
    {"text_explain", "text", "string", "", "待解读的文本内容"},
    {"text_translate", "source", "string", "", "待翻译的文本内容"},
    {"text_translate", "target", "string", "", "目标语言"},
    {"kr_tool_bar", "text", "string", "", "选中的文本内容"},
    {"kr_tool_bar", "way", "string", "", "点击的功能"},
    {"image_extract", "images", "array", "string", "图片路径列表"},
    {"image_describe", "images", "array", "string", "图片路径列表"},
    {"pdf_extract", "path", "string", "", "文件路径"},
    {"pdf_extract", "scene", "string", "", "场景"},
    {"pdf_question", "pdf", "string", "", "待解读的文本内容"},
    {"pdf_question", "question", "string", "", "待解读的文本内容"},
    {"audio_extract", "path", "string", "", "文件路径"},
};

}  // namespace

core::Payload SchemaFor(std::string_view name) {
  core::Payload schema = core::Payload::object();
  for (const Field& f : kFields) {
    // No early exit, since a capability may have several rows: "ask_zero" collects question and
    // history, "text_explain" just text.
    if (f.cap != name) continue;
    core::Payload entry = {{"type", f.type}, {"description", f.description}};
    // The element type is copied as written in the table, so history reports "ARRAY" in capitals.
    if (!f.items.empty()) entry["items"] = {{"type", f.items}};
    schema[std::string(f.key)] = std::move(entry);
  }
  return schema;
}

}  // namespace capabilities
