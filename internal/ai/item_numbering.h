// The item-numbering proposal: from a draft numbered "SOURCE_PRESERVED" (each node keeps the
// fragment it came with), ask the model for one "GENERATED" rule that numbers the same tree, check
// the answer strictly, and preview every node's current number beside its proposed one. The model
// sees only the skeleton of the tree (depth, position, fragment, occurrence); names, prices and
// node ids never leave the server. Everything here is pure apart from the one model call in
// ProposeItemNumbering, and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "internal/varnestras/numbering/numbering.h"
#include "platform/ai/model.h"

namespace ai {

inline constexpr std::string_view kItemNumberingTaskType = "ITEM_NUMBERING_PROPOSAL";
inline constexpr std::string_view kItemNumberingContractVersion = "item-numbering-proposal-v1";
inline constexpr std::string_view kItemNumberingSchemaName = "item_numbering_proposal";
inline constexpr size_t kItemNumberingBodyLimit = 4096;

inline const base::Error ErrItemNumberingProposalSource =
    base::Sentinel("item numbering proposal requires source-preserved numbering");
inline const base::Error ErrItemNumberingDraftRevision =
    base::Sentinel("item numbering draft revision changed");
inline const base::Error ErrItemNumberingDraftLocked =
    base::Sentinel("item numbering draft is locked");

// The numbering part of a quote document; every other member is ignored when it is read.
struct itemNumberingSourceNode {
  std::string SourceFragment;
  std::vector<itemNumberingSourceNode> Children;
};
struct itemNumberingSourceDocument {
  std::optional<varnestras::numbering::Rule> ItemNumbering;
  std::vector<itemNumberingSourceNode> Nodes;
};
// Fails when a member it reads has the wrong type; other members are not looked at.
base::Result<itemNumberingSourceDocument> decodeItemNumberingSource(std::string_view document);

struct itemNumberingModelEntry {
  std::int64_t Depth = 0;     // 1 for top-level nodes
  std::int64_t Position = 0;  // 1-based among its siblings
  std::string SourceFragment;
  // Nodes at this depth with this fragment so far, over the whole tree in document order.
  std::int64_t Occurrence = 0;
};
struct itemNumberingModelInput {
  std::int64_t MaxDepth = 0;
  std::string CurrentSeparator;
  std::vector<itemNumberingModelEntry> Entries;  // document order, as Derive numbers
};
base::json::Value ItemNumberingModelInputJSON(const itemNumberingModelInput& in);

struct AnonymousItemNumbering {
  // Positional ids ("/1", "/1/2") pair the two derivations node by node; never sent or stored.
  std::vector<varnestras::numbering::Node> Nodes;
  itemNumberingModelInput Input;
};
AnonymousItemNumbering anonymousItemNumberingInput(
    const std::vector<itemNumberingSourceNode>& nodes, std::string_view separator);

// The model's answer. An absent (or null) member is kept apart from an empty one.
struct itemNumberingModelLevel {
  std::string Style;
  std::optional<std::string> Prefix, Suffix, Separator;
  std::optional<std::vector<std::string>> Tokens;
};
struct itemNumberingModelRule {
  std::string Mode;
  std::vector<itemNumberingModelLevel> Levels;
};
struct itemNumberingModelOutput {
  std::string Result;  // "PROPOSED" or "NEEDS_MANUAL"
  std::optional<itemNumberingModelRule> Proposal;
};
// Refuses members the answer's shape does not define, at any depth.
base::Result<itemNumberingModelOutput> decodeItemNumberingModelOutput(
    const base::json::Value& answer);

std::optional<varnestras::numbering::Rule> generatedItemNumberingRule(
    const itemNumberingModelRule& rule);
bool validItemNumberingText(std::string_view value, bool allow_empty);
bool validItemNumberingSeparator(std::string_view value);
bool validCustomItemNumberingTokens(const std::vector<std::string>& tokens);

struct ItemNumberingPreview {
  std::int64_t Depth = 0, Position = 0, Occurrence = 0;
  std::string OldNumber, NewNumber;
};
// "NEEDS_MANUAL" has neither proposal nor preview.
struct ItemNumberingProposal {
  std::string Result;
  std::optional<varnestras::numbering::Rule> Proposal;
  std::optional<std::vector<ItemNumberingPreview>> Preview;
};
base::json::Value ItemNumberingProposalJSON(const ItemNumberingProposal& p);
base::Error DecodeItemNumberingProposal(const base::json::Value& v, ItemNumberingProposal& out);

// One model call. ErrModelUnavailable without a client, ErrItemNumberingProposalSource for a
// document that is not source-preserved or whose numbers do not derive, the client's error
// unchanged, and ErrModelOutput with a detail for every answer that does not hold up.
base::Result<ItemNumberingProposal> ProposeItemNumbering(const base::Context& ctx,
                                                         platform::ai::ModelClient* client,
                                                         std::string_view document);

// The job's stored input: the rule's mode and separator and the fragment tree of a draft whose
// current numbers derive, as compact JSON; ErrItemNumberingProposalSource otherwise.
base::Result<std::string> itemNumberingSourceSnapshot(std::string_view document);
// Up to three attempts while the answer is a model-output failure.
base::Result<ItemNumberingProposal> proposeItemNumberingWithRetry(const base::Context& ctx,
                                                                  platform::ai::ModelClient* client,
                                                                  std::string_view snapshot);

}  // namespace ai
