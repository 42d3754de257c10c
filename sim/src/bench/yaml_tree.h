// A bench file's YAML as a compact tree, built from the parser's events so
// that the file's size is counted while it is parsed: a file with more
// entries than a bench may have is refused where it passes the limit, before
// the rest of it is built.  An alias is the node of its anchor, not a copy.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpsim::yaml {

struct NodeData;

// A node of the tree: a handle, valid while its Tree lives.
class Node {
   public:
    Node() = default;
    explicit Node(const NodeData* data) : data_(data) {}

    bool IsNull() const;
    bool IsScalar() const;
    bool IsSequence() const;
    bool IsMap() const;
    const std::string& Scalar() const;  // "" but for a scalar
    // "!" for a quoted scalar, "?" for a plain one (as the YAML parser
    // reports them), or the tag written.
    const std::string& Tag() const;
    int Line() const;  // 1-based

    struct Pair;
    // A map's entries in file order (keys given twice included), a list's items.
    std::vector<Pair> Pairs() const;
    std::vector<Node> Items() const;

   private:
    const NodeData* data_ = nullptr;
};

struct Node::Pair {
    Node first, second;
};

struct NodeData {
    enum class Kind { Null, Scalar, Sequence, Map } kind = Kind::Null;
    int line = 1;
    std::string tag;
    std::string scalar;
    std::vector<const NodeData*> children;  // a map's keys and values in turn, a list's items
};

// Refused while parsing: too many entries.
struct TooLarge {
    int line;
    std::string problem;
};

// A syntax error of the YAML parser.
struct SyntaxError {
    int line;
    std::string message;
};

class Tree {
   public:
    // The first document of `text`; a text with none gives a null root.
    // Throws SyntaxError, or TooLarge when the file has more than
    // `max_entries` map entries and list items of its own.
    Tree(std::string_view text, size_t max_entries);
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    Node root() const { return Node(root_); }

   private:
    friend class TreeBuilder;
    std::deque<NodeData> nodes_;  // stable addresses: aliases point into it
    const NodeData* root_ = nullptr;
};

// For a syntax error at `line` of a block: what the indentation of that line
// and the one above it says (" (indentation: ...)"), or "".
std::string IndentationHint(std::string_view text, int line);

}  // namespace gpsim::yaml
