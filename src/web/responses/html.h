#pragma once
// Page templates (kainjow mustache: {{x}} is HTML-escaped, {{{x}}} is raw and
// only for trusted text such as TplCtx's CSS and JS) and the HTML writer.
// Mustache has no contextual escaping: put untrusted values in element text
// or quoted attributes only, never inside <script> or style text.
#include <kainjow/mustache.hpp>
#include <map>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "web/http/response.h"

namespace responses {

using Data = kainjow::mustache::data;

// A page set: the frame (entry) and the named blocks it and they pull in with
// {{> name}}. Immutable; safe to render from any thread.
class Template {
 public:
  Template() = default;
  Template(std::string entry, std::map<std::string, std::string> blocks);
  // Renders into `out`; an error for a broken template.
  base::Error Execute(const Data& data, std::string* out) const;
  bool Valid() const { return !entry_.empty(); }

 private:
  std::string entry_;
  std::map<std::string, std::string> blocks_;
};

// Renders into memory, minifies and writes text/html with its length. A
// rendering error is returned and nothing is written (an empty 200 reply).
base::Error HTML(http::Response& w, const Template& t, const Data& data);

// Conservative minification: drops HTML comments (not conditional ones) and
// turns whitespace runs that hold a line break into one line break, outside
// tags and outside <pre>, <textarea>, <script> and <style>, whose text is
// kept as is. Rendering in the browser is unchanged (white-space: normal).
std::string Minify(std::string_view html);

}  // namespace responses
