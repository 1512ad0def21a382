// Emitting a subtree as YAML text through libyaml's emitter.
#include <yaml.h>

#include "base/text.h"
#include "base/yaml.h"

namespace tw::yaml {
namespace {

int writeString(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

yaml_char_t* chars(std::string_view s) { return reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())); }

class nodeEmitter {
 public:
  explicit nodeEmitter(std::string& out) {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, writeString, &out);
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_width(&e_, -1);
  }
  ~nodeEmitter() { yaml_emitter_delete(&e_); }
  nodeEmitter(const nodeEmitter&) = delete;
  nodeEmitter& operator=(const nodeEmitter&) = delete;

  Err Run(const Node& root) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    if (Err err = emit(ev)) return err;
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    if (Err err = emit(ev)) return err;
    if (Err err = node(root)) return err;
    yaml_document_end_event_initialize(&ev, 1);
    if (Err err = emit(ev)) return err;
    yaml_stream_end_event_initialize(&ev);
    if (Err err = emit(ev)) return err;
    if (!yaml_emitter_flush(&e_)) return emitterError();
    return {};
  }

 private:
  Err emitterError() const {
    return Errorf("yaml: emit: {}", e_.problem != nullptr ? e_.problem : "unknown problem emitting YAML");
  }
  Err emit(yaml_event_t& ev) {
    // The emitter takes the event and frees it, also when it fails.
    if (!yaml_emitter_emit(&e_, &ev)) return emitterError();
    return {};
  }

  // Collections keep the style they were written in, but the top one is a
  // block, so its first key is on line 1.
  static bool flow(const Node& n, bool top) { return !top && n.style() == Style::Flow; }

  Err node(const Node& n0) {
    const Node* n = &n0;
    if (n->kind() == Kind::Alias) return Errorf("yaml: emit: alias {} is not expanded", GoQuote(n->value()));
    bool top = !started_;
    started_ = true;
    std::string tag(n->explicitTag());  // NUL-terminated for libyaml
    // The non-specific tag "!" says only "text" (a scalar) or "the kind's
    // own" (a collection); libyaml would write it as the verbatim "!<%21>",
    // another tag. It is written as its meaning: no tag, a scalar quoted.
    const bool nonSpecific = tag == "!";
    if (nonSpecific) tag.clear();
    yaml_char_t* tagp = tag.empty() ? nullptr : chars(tag);
    bool implicit = tag.empty();
    yaml_event_t ev;
    switch (n->kind()) {
      case Kind::Scalar: {
        yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
        int plainImplicit = 0, quotedImplicit = 0;
        switch (n->style()) {
          case Style::SingleQuoted: style = YAML_SINGLE_QUOTED_SCALAR_STYLE; break;
          case Style::DoubleQuoted: style = YAML_DOUBLE_QUOTED_SCALAR_STYLE; break;
          case Style::Literal: style = YAML_LITERAL_SCALAR_STYLE; break;
          case Style::Folded: style = YAML_FOLDED_SCALAR_STYLE; break;
          default: style = YAML_PLAIN_SCALAR_STYLE; break;
        }
        if (nonSpecific && style == YAML_PLAIN_SCALAR_STYLE) style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
        std::string_view v = n->value();
        // An empty plain scalar is null, but libyaml quotes an empty scalar
        // inside a flow collection or as a key, which makes it text: "~" is
        // the same null in any place.
        if (implicit && style == YAML_PLAIN_SCALAR_STYLE && v.empty()) v = "~";
        if (implicit) {
          // A plain scalar keeps the type its text implies; quoted in the
          // copy it can only be text, which is what it was when quoted.
          plainImplicit = style == YAML_PLAIN_SCALAR_STYLE ? 1 : 0;
          quotedImplicit = style != YAML_PLAIN_SCALAR_STYLE || n->tag() == Tag::Str ? 1 : 0;
        }
        if (!yaml_scalar_event_initialize(&ev, nullptr, tagp, chars(v.empty() ? std::string_view("", 0) : v),
                                          static_cast<int>(v.size()), plainImplicit, quotedImplicit, style)) {
          return MakeError("yaml: emit: scalar is not valid UTF-8");
        }
        return emit(ev);
      }
      case Kind::Sequence:
        if (!yaml_sequence_start_event_initialize(&ev, nullptr, tagp, implicit ? 1 : 0,
                                                  flow(*n, top) ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE)) {
          return MakeError("yaml: emit: tag is not valid UTF-8");
        }
        if (Err err = emit(ev)) return err;
        for (const Node* c : n->content()) {
          if (Err err = node(*c)) return err;
        }
        yaml_sequence_end_event_initialize(&ev);
        return emit(ev);
      case Kind::Mapping:
        if (!yaml_mapping_start_event_initialize(&ev, nullptr, tagp, implicit ? 1 : 0,
                                                 flow(*n, top) ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE)) {
          return MakeError("yaml: emit: tag is not valid UTF-8");
        }
        if (Err err = emit(ev)) return err;
        for (const Node* c : n->content()) {
          if (Err err = node(*c)) return err;
        }
        yaml_mapping_end_event_initialize(&ev);
        return emit(ev);
      case Kind::Alias: break;
    }
    return {};
  }

  yaml_emitter_t e_;
  bool started_ = false;
};

}  // namespace

Result<std::string> Emit(const Node& n) {
  std::string out;
  {
    nodeEmitter em(out);
    if (Err err = em.Run(n)) return err;
  }
  return out;
}

}  // namespace tw::yaml
