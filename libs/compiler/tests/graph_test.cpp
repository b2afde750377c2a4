/*
 * Tests the Graph builders and validate. Each builder checks its operands, derives the output
 * shape and appends one tensor and one operation. On a bad operand it instead throws a Graph-kind
 * CompileError whose detail names the operation, and leaves both lists unchanged. validate walks
 * tensors, then operations, then outputs, and names the first failing record. Ids are list
 * indices, with tensors and operations numbered separately in creation order. Failures are read
 * through graph_error, which returns the detail without the display prefix.
 */
#include "vqu/compiler/graph.hpp"

#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vqu/compiler/error.hpp"

namespace vqu::compiler {
namespace {

// The text of the CompileError that `f` throws, or "" when it does not throw.
std::string graph_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const CompileError& e) {
        // Every failure here must be a graph error; only the detail, without the prefix that
        // what() adds, is compared.
        EXPECT_EQ(e.kind(), CompileError::Kind::Graph);
        return e.detail();
    }
    return "";
}

// Three tensors with ids 0, 1 and 2, so TensorId{3} is the first id that names nothing; b matches
// a's shape and c is a's shape swapped.
struct Fixture {
    Graph g;
    TensorId a, b, c;  // [32, 64], [32, 64], [64, 32]
    Fixture() {
        a = g.input("a", {32, 64});
        b = g.weight("b", {32, 64});
        c = g.input("c", {64, 32});
    }
};

// x and w take tensor ids 0 and 1, so the product is tensor 2 while its operation is op 0, since
// the two kinds of id count separately.
TEST(GraphBuilders, IdsFollowCreationOrder) {
    Graph g;
    const TensorId x = g.input("x", {2, 3});
    const TensorId w = g.weight("w", {3, 4});
    const TensorId y = g.matmul("y", x, w);
    EXPECT_EQ(y.value, 2u);
    ASSERT_EQ(g.ops.size(), 1u);
    const Op& op = g.ops[0];
    EXPECT_EQ(op.id.value, 0u);
    EXPECT_EQ(op.name, "y");
    EXPECT_EQ(op.output, y);
    EXPECT_EQ(op.inputs, (std::vector<TensorId>{x, w}));
    const Tensor& out = g.tensors[y.value];
    EXPECT_EQ(out.name, "y");
    EXPECT_EQ(out.shape, (Shape{2, 4}));
    EXPECT_EQ(out.kind, TensorKind::Intermediate);
    EXPECT_EQ(out.producer, std::optional<OpId>(OpId{0}));
    EXPECT_EQ(g.tensors[x.value].kind, TensorKind::Input);
    EXPECT_EQ(g.tensors[w.value].kind, TensorKind::Weight);
    // Inputs and weights are leaves with no producing operation.
    EXPECT_FALSE(g.tensors[w.value].producer.has_value());
}

TEST(GraphBuilders, OutputShapesAndKinds) {
    Fixture f;
    Graph& g = f.g;
    // Transpose permutes the extents, and matmul takes [32, 64] x [64, 32] to [32, 32]. Reshape to
    // 2048 keeps 32 * 64 elements, and the remaining builders keep the input shape.
    EXPECT_EQ(g.tensors[g.transpose("t10", f.a, {1, 0}).value].shape, (Shape{64, 32}));
    EXPECT_EQ(g.tensors[g.transpose("t01", f.a, {0, 1}).value].shape, (Shape{32, 64}));
    EXPECT_EQ(g.tensors[g.matmul("mm", f.a, f.c).value].shape, (Shape{32, 32}));
    EXPECT_EQ(g.tensors[g.add("sum", f.a, f.b).value].shape, (Shape{32, 64}));
    EXPECT_EQ(g.tensors[g.mul("product", f.a, f.b).value].shape, (Shape{32, 64}));
    EXPECT_EQ(g.tensors[g.reshape("flat", f.a, {2048}).value].shape, (Shape{2048}));
    EXPECT_EQ(g.tensors[g.softmax("sm", f.a, 1).value].shape, (Shape{32, 64}));
    EXPECT_EQ(g.tensors[g.layer_norm("ln", f.a, 0.5f).value].shape, (Shape{32, 64}));
    EXPECT_EQ(g.tensors[g.gelu("ge", f.a).value].shape, (Shape{32, 64}));
    const std::vector<OpKind> kinds = {Transpose{{1, 0}}, Transpose{{0, 1}}, MatMul{}, Add{},     Mul{},
                                       Reshape{{2048}},   Softmax{1},        LayerNorm{0.5f}, Gelu{}};
    ASSERT_EQ(g.ops.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(g.ops[i].kind, kinds[i]) << g.ops[i].name;
}

// Each case runs on a fresh fixture and must throw the given detail while adding no tensor and no
// operation; a null message marks the one case that first adds its own operand.
TEST(GraphBuilders, ErrorsLeaveTheGraphUnchanged) {
    const std::size_t unknown = 3;  // the tensor count of the fixture
    const struct {
        const char* what;
        std::function<TensorId(Graph&, const Fixture&)> build;
        const char* message;
    } cases[] = {
        {"matmul same shapes", [](Graph& g, const Fixture& f) { return g.matmul("mm", f.a, f.b); },
         "mm: incompatible matmul [32, 64] x [32, 64]"},
        {"matmul rank 3", [](Graph& g, const Fixture& f) { return g.matmul("mm", g.input("r3", {2, 32, 64}), f.c); },
         nullptr},
        {"matmul unknown rhs", [](Graph& g, const Fixture& f) { return g.matmul("mm", f.a, TensorId{unknown}); },
         "mm: unknown input"},
        {"matmul unknown lhs", [](Graph& g, const Fixture& f) { return g.matmul("mm", TensorId{unknown}, f.c); },
         "mm: unknown input"},
        {"add transposed shapes", [](Graph& g, const Fixture& f) { return g.add("sum", f.a, f.c); },
         "sum: binary shapes differ"},
        {"add unknown", [](Graph& g, const Fixture& f) { return g.add("sum", f.a, TensorId{unknown}); },
         "sum: unknown input"},
        {"mul transposed shapes", [](Graph& g, const Fixture& f) { return g.mul("product", f.c, f.a); },
         "product: binary shapes differ"},
        {"reshape count", [](Graph& g, const Fixture& f) { return g.reshape("flat", f.a, {2047}); },
         "flat: reshape changes element count"},
        {"reshape unknown", [](Graph& g, const Fixture&) { return g.reshape("flat", TensorId{unknown}, {1}); },
         "flat: unknown input"},
        {"transpose repeated", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {0, 0}); },
         "t: invalid transpose permutation"},
        {"transpose short", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {1}); },
         "t: invalid transpose permutation"},
        {"transpose long", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {0, 1, 2}); },
         "t: invalid transpose permutation"},
        {"transpose out of range", [](Graph& g, const Fixture& f) { return g.transpose("t", f.a, {0, 2}); },
         "t: invalid transpose permutation"},
        {"transpose unknown", [](Graph& g, const Fixture&) { return g.transpose("t", TensorId{unknown}, {1, 0}); },
         "t: unknown input"},
        {"softmax axis = rank", [](Graph& g, const Fixture& f) { return g.softmax("sm", f.a, 2); },
         "sm: softmax axis out of range"},
        {"softmax unknown", [](Graph& g, const Fixture&) { return g.softmax("sm", TensorId{unknown}, 0); },
         "sm: unknown input"},
        {"layer_norm unknown", [](Graph& g, const Fixture&) { return g.layer_norm("ln", TensorId{unknown}, 1.0f); },
         "ln: unknown input"},
        {"gelu unknown", [](Graph& g, const Fixture&) { return g.gelu("ge", TensorId{unknown}); },
         "ge: unknown input"},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.message == nullptr) {
            // The rank-3 operand is made inside the case; only the matmul must add nothing.
            const std::size_t tensors_before = f.g.tensors.size() + 1;
            // The detail prints both operand shapes even when only the rank is wrong.
            EXPECT_EQ(graph_error([&] { c.build(f.g, f); }), "mm: incompatible matmul [2, 32, 64] x [64, 32]")
                << c.what;
            EXPECT_EQ(f.g.tensors.size(), tensors_before) << c.what;
        } else {
            EXPECT_EQ(graph_error([&] { c.build(f.g, f); }), c.message) << c.what;
            EXPECT_EQ(f.g.tensors.size(), 3u) << c.what;
        }
        // No failed builder may leave an operation behind.
        EXPECT_TRUE(f.g.ops.empty()) << c.what;
    }
}

TEST(GraphBuilders, AppendingDoesNotMoveTheListsEveryTime) {
    // A graph grows one record at a time; moving every list on every call makes a long chain
    // quadratic to build.
    Graph g;
    TensorId x = g.input("x", {4});
    std::size_t tensor_moves = 0, op_moves = 0, output_moves = 0;
    // Doubling capacity would move each list about 15 times over 20000 appends, well under 40;
    // growing by one record per call would move it on every call.
    for (int i = 0; i < 20000; ++i) {
        const Tensor* tensors = g.tensors.data();
        const Op* ops = g.ops.data();
        const TensorId* outputs = g.outputs.data();
        // Each round adds one tensor, one operation and one output entry, so all three lists grow.
        x = g.gelu("g", x);
        g.mark_output(x);
        tensor_moves += g.tensors.data() != tensors;
        op_moves += g.ops.data() != ops;
        output_moves += g.outputs.data() != outputs;
    }
    EXPECT_LT(tensor_moves, 40u);
    EXPECT_LT(op_moves, 40u);
    EXPECT_LT(output_moves, 40u);
}

// Axis 1 is the last axis of a rank-2 tensor, the upper end of the accepted range.
TEST(GraphBuilders, SoftmaxLastAxisIsAccepted) {
    Fixture f;
    EXPECT_NO_THROW(f.g.softmax("sm", f.a, 1));
}

TEST(GraphBuilders, MarkOutput) {
    Fixture f;
    // Marking the same tensor twice keeps both entries, and marking sets the tensor's kind to
    // Output.
    f.g.mark_output(f.b);
    f.g.mark_output(f.b);
    EXPECT_EQ(f.g.outputs, (std::vector<TensorId>{f.b, f.b}));
    EXPECT_EQ(f.g.tensors[f.b.value].kind, TensorKind::Output);
    // With three tensors, id 3 is out of range; the failed call leaves two entries, and its detail
    // names no operation.
    EXPECT_EQ(graph_error([&] { f.g.mark_output(TensorId{3}); }), "invalid output 3");
    EXPECT_EQ(f.g.outputs.size(), 2u);
}

// An empty shape has one element, while {max, 2} overflows size_t, so elements() throws with the
// tensor's name instead of returning a wrapped product.
TEST(TensorElements, ProductOfExtents) {
    Graph g;
    g.input("scalar", {});
    g.input("m", {3, 5, 7});
    g.input("huge", {std::numeric_limits<std::size_t>::max(), 2});
    EXPECT_EQ(g.tensors[0].elements(), 1u);
    EXPECT_EQ(g.tensors[1].elements(), 105u);
    EXPECT_EQ(graph_error([&] { g.tensors[2].elements(); }), "invalid tensor huge");
}

// Each case starts from x [4, 4] and y = gelu(x) marked as output, then applies one change. An
// empty shape fails here even though elements() gives 1, and max / 2 * 3 overflows the element
// count. max / 4 + 1 fits as a count, yet the case expects the byte count to overflow.
TEST(GraphValidate, Messages) {
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    const struct {
        const char* what;
        std::function<void(Graph&)> change;
        const char* message;
    } cases[] = {
        {"empty graph", [](Graph& g) { g = Graph{}; }, "graph has no outputs"},
        {"no marked output", [](Graph& g) { g.outputs.clear(); }, "graph has no outputs"},
        {"empty shape", [](Graph& g) { g.input("scalar", {}); }, "invalid tensor scalar"},
        {"zero extent", [](Graph& g) { g.weight("w1", {64, 0}); }, "invalid tensor w1"},
        {"element count overflows", [max](Graph& g) { g.input("big", {max / 2, 3}); }, "invalid tensor big"},
        {"byte count overflows", [max](Graph& g) { g.input("big", {max / 4 + 1}); }, "invalid tensor big"},
        {"tensor id out of place", [](Graph& g) { g.tensors[1].id = TensorId{0}; }, "invalid tensor y"},
        {"op id out of place", [](Graph& g) { g.ops[0].id = OpId{1}; }, "invalid op y"},
        {"op input unknown", [](Graph& g) { g.ops[0].inputs.push_back(TensorId{9}); }, "invalid op y"},
        {"op output unknown", [](Graph& g) { g.ops[0].output = TensorId{9}; }, "invalid op y"},
        {"producer mismatch", [](Graph& g) { g.tensors[1].producer.reset(); }, "invalid op y"},
        {"output names no tensor", [](Graph& g) { g.outputs.push_back(TensorId{2}); }, "invalid output 2"},
        // Tensors are checked before operations, operations before outputs.
        {"tensor before op", [](Graph& g) { g.ops[0].id = OpId{5}; g.input("bad", {0}); }, "invalid tensor bad"},
        {"op before outputs", [](Graph& g) { g.ops[0].id = OpId{5}; g.outputs.clear(); }, "invalid op y"},
    };
    for (const auto& c : cases) {
        Graph g;
        const TensorId x = g.input("x", {4, 4});
        g.mark_output(g.gelu("y", x));
        // The unchanged graph must pass, so each failure comes from the change alone.
        ASSERT_EQ(graph_error([&] { g.validate(); }), "");
        c.change(g);
        EXPECT_EQ(graph_error([&] { g.validate(); }), c.message) << c.what;
    }
}

// validate accepts y reshaped to [7], although gelu keeps [4, 4], and accepts x given the Output
// kind and listed as an output. Shapes and kinds set after building are not rechecked against the
// operations.
TEST(GraphValidate, KindsAndOperationShapesAreNotChecked) {
    Graph g;
    const TensorId x = g.input("x", {4, 4});
    const TensorId y = g.gelu("y", x);
    g.tensors[y.value].shape = {7};
    g.tensors[x.value].kind = TensorKind::Output;
    g.outputs.push_back(x);
    EXPECT_NO_THROW(g.validate());
}

// Shapes of valid permutations, and permutations each of which only one of the three conditions
// (as many entries as the rank, all distinct, none beyond the last axis) rejects, on several ranks.
TEST(GraphBuilders, TransposePermutations) {
    using Perm = std::vector<std::size_t>;
    // Output extent j is the input extent at permutation[j], so [2, 3, 5] by [2, 0, 1] gives [5,
    // 2, 3]; a rank-0 tensor with the empty permutation is valid.
    const struct {
        Shape input;
        Perm permutation;
        std::optional<Shape> output;  // nothing: rejected
    } cases[] = {
        {{3, 5}, {1, 0}, Shape{5, 3}},
        {{3, 5}, {0, 1}, Shape{3, 5}},
        {{3, 5}, {0, 1, 1}, std::nullopt},  // length only
        {{3, 5}, {1, 0, 0}, std::nullopt},  // length only
        {{3, 5}, {1, 0, 1}, std::nullopt},  // length only
        {{3, 5}, {0, 0}, std::nullopt},     // distinct only
        {{3, 5}, {1, 2}, std::nullopt},     // range only
        {{3, 5}, {0}, std::nullopt},
        {{3, 5}, {}, std::nullopt},
        {{2, 3, 5}, {2, 0, 1}, Shape{5, 2, 3}},
        {{2, 3, 5}, {1, 2, 0}, Shape{3, 5, 2}},
        {{2, 3, 5}, {0, 2, 1}, Shape{2, 5, 3}},
        {{2, 3, 5}, {0, 1, 2, 2}, std::nullopt},  // length only
        {{2, 3, 5}, {2, 1, 0, 1}, std::nullopt},  // length only
        {{2, 3, 5}, {2, 2, 0}, std::nullopt},     // distinct only
        {{2, 3, 5}, {0, 1, 3}, std::nullopt},     // range only
        {{2, 3, 5}, {2, 1}, std::nullopt},
        {{2, 3, 5}, {1, 0}, std::nullopt},
        {{7}, {0}, Shape{7}},
        {{7}, {0, 0}, std::nullopt},  // length only
        {{7}, {1}, std::nullopt},     // range only
        {{}, {}, Shape{}},
        {{}, {0}, std::nullopt},
    };
    for (const auto& c : cases) {
        Graph g;
        const TensorId x = g.input("x", c.input);
        const std::string what =
            fmt::format("[{}] by [{}]", fmt::join(c.input, ", "), fmt::join(c.permutation, ", "));
        if (c.output) {
            const TensorId t = g.transpose("t", x, c.permutation);
            EXPECT_EQ(g.tensors[t.value].shape, *c.output) << what;
            ASSERT_EQ(g.ops.size(), 1u) << what;
            EXPECT_EQ(g.ops[0].kind, OpKind(Transpose{c.permutation})) << what;
        } else {
            // A rejected permutation adds nothing, so only the input tensor remains.
            EXPECT_EQ(graph_error([&] { g.transpose("t", x, c.permutation); }), "t: invalid transpose permutation")
                << what;
            EXPECT_EQ(g.tensors.size(), 1u) << what;
            EXPECT_TRUE(g.ops.empty()) << what;
        }
    }
}

// Operand shapes that are not square and not of rank 2, where a check of the wrong extents or a
// missing rank check would let the product through or print the wrong shapes.
TEST(GraphBuilders, MatmulShapes) {
    // [a, b] times [b, c] gives [a, c], so [3, 4] x [4, 7] gives [3, 7]; both operands must be
    // rank 2, with the inner extents equal.
    const struct {
        Shape lhs, rhs;
        std::optional<Shape> output;  // nothing: rejected
    } cases[] = {
        {{3, 4}, {4, 7}, Shape{3, 7}},
        {{1, 4}, {4, 1}, Shape{1, 1}},
        {{3, 5}, {4, 7}, std::nullopt},
        {{4, 3}, {4, 7}, std::nullopt},
        {{3, 4}, {7, 4}, std::nullopt},
        {{2, 4, 3}, {4, 7}, std::nullopt},  // inner extents agree: only the rank rejects it
        {{3, 4}, {4, 7, 2}, std::nullopt},
        {{3, 4}, {4}, std::nullopt},
        {{4}, {4, 7}, std::nullopt},
        {{}, {4, 7}, std::nullopt},
        {{3, 4}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        Graph g;
        const TensorId lhs = g.input("l", c.lhs);
        const TensorId rhs = g.weight("r", c.rhs);
        const std::string shapes = fmt::format("[{}] x [{}]", fmt::join(c.lhs, ", "), fmt::join(c.rhs, ", "));
        if (c.output) {
            EXPECT_EQ(g.tensors[g.matmul("mm", lhs, rhs).value].shape, *c.output) << shapes;
        } else {
            // The detail formats both shapes exactly as the shapes string does: comma-separated
            // extents in brackets.
            EXPECT_EQ(graph_error([&] { g.matmul("mm", lhs, rhs); }), "mm: incompatible matmul " + shapes);
            EXPECT_EQ(g.tensors.size(), 2u) << shapes;
            EXPECT_TRUE(g.ops.empty()) << shapes;
        }
    }
}

// Shapes that agree in element count, rank or leading extents but not in all extents.
TEST(GraphBuilders, BinaryShapesMustBeEqual) {
    // Add and mul need identical shapes, with no broadcasting. An equal element count ([3, 5]
    // against [15]), an extra extent of 1, swapped extents, or a scalar against [1] are all
    // rejected.
    const struct {
        Shape lhs, rhs;
        bool equal;
    } cases[] = {
        {{3, 5}, {3, 5}, true},  {{2, 3, 5}, {2, 3, 5}, true}, {{3, 5}, {5, 3}, false}, {{3, 5}, {3, 6}, false},
        {{3, 5}, {15}, false},   {{3, 5}, {3, 5, 1}, false},  {{3, 5, 1}, {3, 5}, false}, {{6, 5}, {6, 1, 5}, false},
        {{}, {1}, false},
    };
    for (const auto& c : cases) {
        const std::string shapes = fmt::format("[{}] + [{}]", fmt::join(c.lhs, ", "), fmt::join(c.rhs, ", "));
        for (const bool add : {true, false}) {
            Graph g;
            const TensorId lhs = g.input("l", c.lhs);
            const TensorId rhs = g.input("r", c.rhs);
            // Both builders use the name sum, so add and mul share the expected detail.
            const auto build = [&] { return add ? g.add("sum", lhs, rhs) : g.mul("sum", lhs, rhs); };
            if (c.equal) {
                EXPECT_EQ(g.tensors[build().value].shape, c.lhs) << shapes;
            } else {
                EXPECT_EQ(graph_error([&] { build(); }), "sum: binary shapes differ") << shapes;
                EXPECT_EQ(g.tensors.size(), 2u) << shapes;
            }
        }
    }
}

// The axis must be below the rank, so [2, 3, 5] accepts 0 to 2 and a rank-0 tensor accepts no
// axis.
TEST(GraphBuilders, SoftmaxAxisBelowRank) {
    const struct {
        Shape shape;
        std::size_t axis;
        bool valid;
    } cases[] = {
        {{2, 3, 5}, 2, true}, {{2, 3, 5}, 0, true}, {{2, 3, 5}, 3, false}, {{2, 3, 5}, 4, false},
        {{7}, 0, true},       {{7}, 1, false},      {{}, 0, false},
    };
    for (const auto& c : cases) {
        Graph g;
        const TensorId x = g.input("x", c.shape);
        const std::string what = fmt::format("[{}] axis {}", fmt::join(c.shape, ", "), c.axis);
        if (c.valid) {
            const TensorId y = g.softmax("sm", x, c.axis);
            EXPECT_EQ(g.tensors[y.value].shape, c.shape) << what;
            EXPECT_EQ(g.ops[0].kind, OpKind(Softmax{c.axis})) << what;
        } else {
            EXPECT_EQ(graph_error([&] { g.softmax("sm", x, c.axis); }), "sm: softmax axis out of range") << what;
            EXPECT_EQ(g.tensors.size(), 1u) << what;
        }
    }
}

// An unknown operand is reported before any shape is looked at: the operand lists are cut to their
// size, so a shape read through an unknown id runs off the list, and the other arguments would fail
// their own checks too.
TEST(GraphBuilders, UnknownInputComesFirst) {
    // Far enough that reading its record leaves the mapped address space.
    const std::size_t far = std::size_t{1} << 40;
    const std::function<void(Graph&, TensorId, TensorId)> builders[] = {
        [](Graph& g, TensorId x, TensorId u) { g.matmul("op", x, u); },
        [](Graph& g, TensorId x, TensorId u) { g.matmul("op", u, x); },
        [](Graph& g, TensorId x, TensorId u) { g.add("op", x, u); },
        [](Graph& g, TensorId x, TensorId u) { g.add("op", u, x); },
        [](Graph& g, TensorId x, TensorId u) { g.mul("op", u, x); },
        [](Graph& g, TensorId, TensorId u) { g.transpose("op", u, {4, 4, 4}); },
        [](Graph& g, TensorId, TensorId u) { g.softmax("op", u, 9); },
        [](Graph& g, TensorId, TensorId u) { g.reshape("op", u, {1, 2, 3}); },
        [](Graph& g, TensorId, TensorId u) { g.layer_norm("op", u, 1e-5f); },
        [](Graph& g, TensorId, TensorId u) { g.gelu("op", u); },
    };
    // Id 2 is one past the end of a two-record list; the far id would fault if its record were
    // read.
    for (const std::size_t unknown : {std::size_t{2}, far}) {
        for (std::size_t i = 0; i < std::size(builders); ++i) {
            Graph g;
            const TensorId x = g.input("x", {3, 5});
            g.weight("w", {7});
            // Asks the list to drop spare capacity, so index 2 lies past the allocation and not in
            // unused space.
            g.tensors.shrink_to_fit();
            EXPECT_EQ(graph_error([&] { builders[i](g, x, TensorId{unknown}); }), "op: unknown input")
                << "builder " << i << " id " << unknown;
            EXPECT_EQ(g.tensors.size(), 2u);
            EXPECT_TRUE(g.ops.empty());
        }
    }
}

// Several faults at once: the first tensor, then the first operation, in list order, is named.
TEST(GraphValidate, FirstFailureInListOrder) {
    // Tensors x, y, z and w sit at 0 to 3 and operations y and z at 0 and 1, so id 4 names
    // nothing.
    const struct {
        const char* what;
        std::function<void(Graph&)> change;
        const char* message;
    } cases[] = {
        {"two bad tensors", [](Graph& g) { g.tensors[1].shape = {}; g.tensors[3].shape = {0}; }, "invalid tensor y"},
        {"two bad ops", [](Graph& g) { g.ops[0].id = OpId{7}; g.ops[1].id = OpId{7}; }, "invalid op y"},
        {"later op only", [](Graph& g) { g.ops[1].inputs = {TensorId{4}}; }, "invalid op z"},
        {"producer names the other op", [](Graph& g) { g.tensors[2].producer = OpId{0}; }, "invalid op z"},
        {"outputs swapped", [](Graph& g) { std::swap(g.ops[0].output, g.ops[1].output); }, "invalid op y"},
        {"output beyond the list", [](Graph& g) { g.ops[1].output = TensorId{4}; }, "invalid op z"},
        {"input beyond the list", [](Graph& g) { g.ops[0].inputs = {TensorId{0}, TensorId{4}}; }, "invalid op y"},
        {"extent 0 after others", [](Graph& g) { g.tensors[2].shape = {4, 4, 0}; }, "invalid tensor z"},
        {"id of another tensor", [](Graph& g) { g.tensors[3].id = TensorId{4}; }, "invalid tensor w"},
    };
    // Swapped op outputs report y because y is checked first. A wrong producer on z is reported
    // against op z, so producer links are checked in the operation pass.
    for (const auto& c : cases) {
        Graph g;
        const TensorId x = g.input("x", {4, 4});
        const TensorId y = g.gelu("y", x);
        const TensorId z = g.gelu("z", y);
        g.weight("w", {3});
        g.mark_output(z);
        // With spare capacity dropped, id 4 falls outside the tensor storage rather than on an
        // unused slot.
        g.tensors.shrink_to_fit();
        ASSERT_EQ(graph_error([&] { g.validate(); }), "");
        c.change(g);
        EXPECT_EQ(graph_error([&] { g.validate(); }), c.message) << c.what;
    }
}

}  // namespace
}  // namespace vqu::compiler
