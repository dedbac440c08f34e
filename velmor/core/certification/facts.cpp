/*
 * Copies a release snapshot's metadata and attribute maps into ReleaseFacts, then serialises them
 * as the JSON the model reads. Any metadata field the release lacks becomes JSON null rather than
 * being left out.
 */
#include "velmor/core/certification.hpp"
#include "velmor/support/pyjson.hpp"

namespace velmor::certification {
namespace {

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

}  // namespace

Value ReleaseFacts::to_value() const {
  Value layers;
  if (layers_captured) layers = List(layers_captured->begin(), layers_captured->end());
  return Mapping{{"version", optional_text(version)},
                 {"timestamp", optional_text(timestamp)},
                 {"notes", optional_text(notes)},
                 {"git_commit", optional_text(git_commit)},
                 {"source", optional_text(source)},
                 {"validation_summary", optional_text(validation_summary)},
                 {"layers_captured", std::move(layers)},
                 {"composed_values", composed_values},
                 {"per_layer_values", per_layer_values}};
}

ReleaseFacts release_facts(const releases::ReleaseSnapshot& release) {
  ReleaseFacts facts;
  // Without metadata, all seven optional fields stay nullopt and show as null, while both value
  // maps are still copied.
  if (const auto& md = release.metadata.metadata) {
    facts.version = md->version;
    facts.timestamp = md->timestamp;
    facts.notes = md->notes;
    facts.git_commit = md->git_commit;
    facts.source = md->source;
    facts.validation_summary = md->validation_summary;
    facts.layers_captured = md->layers;
  }
  facts.composed_values = release.attributes;
  facts.per_layer_values = release.layer_attributes;
  return facts;
}

std::string facts_json(const ReleaseFacts& facts) {
  // sort_keys reorders the nine keys alphabetically, so the field order in to_value does not reach
  // the model.
  return pyjson::dumps(facts.to_value(), {.sort_keys = true, .indent = 2, .other_as_text = true});
}

}  // namespace velmor::certification
