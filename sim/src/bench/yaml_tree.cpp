/*
 * Turns the events of the yaml-cpp parser into linked nodes and answers questions about them
 * through Node handles. The Tree constructor runs the parser with a TreeBuilder, which appends
 * each new node to the tree's deque, links it to the innermost open map or list and counts entries
 * on the way. Nodes refer to each other by plain pointers into that deque, so they stay good only
 * as long as the Tree. IndentationHint works on the raw text alone and needs no tree.
 */
#include "yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <istream>
#include <optional>
#include <streambuf>

namespace gpsim::yaml {

namespace {

// Scalar() and Tag() return references, so their empty answer must outlive the call.
const std::string kEmpty;
const NodeData kNull;

// The text read in place, without a copy.
class TextBuffer : public std::streambuf {
   public:
    // setg takes a char*, hence the cast. Only a get area is set, so the parser reads through it
    // and nothing is written. The text must outlive the buffer.
    explicit TextBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace

// A handle without data counts as null, so a default Node can be asked anything without a check
// first.
bool Node::IsNull() const { return !data_ || data_->kind == NodeData::Kind::Null; }
bool Node::IsScalar() const { return data_ && data_->kind == NodeData::Kind::Scalar; }
bool Node::IsSequence() const { return data_ && data_->kind == NodeData::Kind::Sequence; }
bool Node::IsMap() const { return data_ && data_->kind == NodeData::Kind::Map; }
const std::string& Node::Scalar() const { return IsScalar() ? data_->scalar : kEmpty; }
const std::string& Node::Tag() const { return data_ ? data_->tag : kEmpty; }
int Node::Line() const { return data_ ? data_->line : 1; }

// Children alternate key and value: four of them give the pairs (0,1) and (2,3). Anything but a
// map gives an empty result.
std::vector<Node::Pair> Node::Pairs() const {
    std::vector<Pair> pairs;
    if (!IsMap()) return pairs;
    pairs.reserve(data_->children.size() / 2);
    for (size_t i = 0; i + 1 < data_->children.size(); i += 2)
        pairs.push_back(Pair{Node(data_->children[i]), Node(data_->children[i + 1])});
    return pairs;
}

std::vector<Node> Node::Items() const {
    std::vector<Node> items;
    if (!IsSequence()) return items;
    items.reserve(data_->children.size());
    for (const NodeData* c : data_->children) items.emplace_back(c);
    return items;
}

// Stands outside the unnamed namespace because Tree names it as its friend.
class TreeBuilder : public YAML::EventHandler {
   public:
    TreeBuilder(Tree& tree, size_t max_entries) : tree_(tree), max_entries_(max_entries) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        Add(New(NodeData::Kind::Null, mark, "", anchor));
    }
    // The alias adds one entry to its parent, and what lies below the anchor is not counted again.
    // An alias inside its own anchor's node makes a cycle, so a recursive walk over the tree must
    // guard against it.
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (anchor >= anchors_.size() || !anchors_[anchor]) throw SyntaxError{mark.line + 1, "unknown anchor"};
        Add(anchors_[anchor]);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        NodeData* n = New(NodeData::Kind::Scalar, mark, tag, anchor);
        n->scalar = value;
        Add(n);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        Open(New(NodeData::Kind::Sequence, mark, tag, anchor));
    }
    void OnSequenceEnd() override { Close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        Open(New(NodeData::Kind::Map, mark, tag, anchor));
    }
    void OnMapEnd() override { Close(); }

   private:
    NodeData* New(NodeData::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
        NodeData& n = tree_.nodes_.emplace_back();
        n.kind = kind;
        n.line = mark.line >= 0 ? mark.line + 1 : 1;
        n.tag = tag;
        // An anchor is known from its node's start, so that an alias inside
        // the node (a map merging itself) refers to it.
        if (anchor != YAML::NullAnchor) {
            if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, nullptr);
            anchors_[anchor] = &n;
        }
        return &n;
    }
    // With no container open, the node is the document's root.
    void Add(const NodeData* n) {
        if (open_.empty()) {
            if (!tree_.root_) tree_.root_ = n;
            return;
        }
        NodeData* parent = open_.back();
        parent->children.push_back(n);
        // A map entry counts once (at its key), a list item once.
        if (parent->kind == NodeData::Kind::Sequence || parent->children.size() % 2 == 1) {
            // A map of two pairs pushes four children and counts at sizes 1 and 3, so 2 entries.
            // With a limit of 3, the fourth entry throws.
            if (++entries_ > max_entries_)
                throw TooLarge{n->line, "the file has more than " + std::to_string(max_entries_) +
                                            " map entries and list items: refused"};
        }
    }
    // Linked before it is pushed; the other way round the node would become its own child.
    void Open(NodeData* n) {
        Add(n);
        open_.push_back(n);
    }
    void Close() { open_.pop_back(); }

    Tree& tree_;
    const size_t max_entries_;
    size_t entries_ = 0;
    // Maps and lists begun but not ended, the innermost last.
    std::vector<NodeData*> open_;
    // Indexed by the parser's anchor number; null where no node has been seen.
    std::vector<const NodeData*> anchors_;
};

Tree::Tree(std::string_view text, size_t max_entries) {
    TextBuffer buffer(text);
    std::istream in(&buffer);
    TreeBuilder builder(*this, max_entries);
    // The builder's own SyntaxError and TooLarge are not YAML exceptions, so they pass this
    // handler unchanged.
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
    } catch (const YAML::Exception& e) {
        throw SyntaxError{e.mark.line >= 0 ? e.mark.line + 1 : 1, e.msg};
    }
    if (!root_) root_ = &kNull;
}

// What the indentation of a line the YAML parser stopped at says of the
// fault: the parser finds a mis-indented line only where the block it breaks
// ends, so both lines are named ("" when the line lines up with the one above).
std::string IndentationHint(std::string_view text, int line) {
    struct Line {
        int number = 0;
        size_t indent = 0;
        bool tab = false;
    };
    std::optional<Line> above, at;
    int number = 1;
    // Using <= lets a last line without a newline be read too; after it, start is past the end and
    // the loop stops.
    for (size_t start = 0; start <= text.size() && number <= line; ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view l = text.substr(start, end - start);
        const size_t indent = l.find_first_not_of(" \t");
        // Blank and comment lines may have any indentation, so they are never compared.
        const bool content = indent != std::string_view::npos && l[indent] != '#' && l[indent] != '\r';
        if (content) {
            const Line here{number, indent, l.substr(0, indent).find('\t') != std::string_view::npos};
            if (number == line)
                at = here;
            else
                above = here;
        }
        start = end + 1;
    }
    if (!at) return "";
    // Tested first, since a tab makes the two widths incomparable.
    if (at->tab) return " (line " + std::to_string(at->number) + " is indented with a tab: YAML indents with spaces)";
    if (!above || above->indent == at->indent) return "";
    return " (indentation: line " + std::to_string(at->number) + " is indented by " + std::to_string(at->indent) +
           " spaces, line " + std::to_string(above->number) + " above it by " + std::to_string(above->indent) +
           "; the keys of one map and the items of one list must line up)";
}

}  // namespace gpsim::yaml
