#include "vqu/compiler/graph.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vqu/compiler/error.hpp"

namespace vqu::compiler {
namespace {

// The text of the CompileError that `f` throws, or "" when it does not throw.
std::string graph_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const CompileError& e) {
        EXPECT_EQ(e.kind(), CompileError::Kind::Graph);
        return e.detail();
    }
    return "";
}

struct Fixture {
    Graph g;
    TensorId a, b, c;  // [32, 64], [32, 64], [64, 32]
    Fixture() {
        a = g.input("a", {32, 64});
        b = g.weight("b", {32, 64});
        c = g.input("c", {64, 32});
    }
};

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
    EXPECT_FALSE(g.tensors[w.value].producer.has_value());
}

TEST(GraphBuilders, OutputShapesAndKinds) {
    Fixture f;
    Graph& g = f.g;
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
            EXPECT_EQ(graph_error([&] { c.build(f.g, f); }), "mm: incompatible matmul [2, 32, 64] x [64, 32]")
                << c.what;
            EXPECT_EQ(f.g.tensors.size(), tensors_before) << c.what;
        } else {
            EXPECT_EQ(graph_error([&] { c.build(f.g, f); }), c.message) << c.what;
            EXPECT_EQ(f.g.tensors.size(), 3u) << c.what;
        }
        EXPECT_TRUE(f.g.ops.empty()) << c.what;
    }
}

TEST(GraphBuilders, AppendingDoesNotMoveTheListsEveryTime) {
    // A graph grows one record at a time; moving every list on every call makes a long chain
    // quadratic to build.
    Graph g;
    TensorId x = g.input("x", {4});
    std::size_t tensor_moves = 0, op_moves = 0, output_moves = 0;
    for (int i = 0; i < 20000; ++i) {
        const Tensor* tensors = g.tensors.data();
        const Op* ops = g.ops.data();
        const TensorId* outputs = g.outputs.data();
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

TEST(GraphBuilders, SoftmaxLastAxisIsAccepted) {
    Fixture f;
    EXPECT_NO_THROW(f.g.softmax("sm", f.a, 1));
}

TEST(GraphBuilders, MarkOutput) {
    Fixture f;
    f.g.mark_output(f.b);
    f.g.mark_output(f.b);
    EXPECT_EQ(f.g.outputs, (std::vector<TensorId>{f.b, f.b}));
    EXPECT_EQ(f.g.tensors[f.b.value].kind, TensorKind::Output);
    EXPECT_EQ(graph_error([&] { f.g.mark_output(TensorId{3}); }), "invalid output 3");
    EXPECT_EQ(f.g.outputs.size(), 2u);
}

TEST(TensorElements, ProductOfExtents) {
    Graph g;
    g.input("scalar", {});
    g.input("m", {3, 5, 7});
    g.input("huge", {std::numeric_limits<std::size_t>::max(), 2});
    EXPECT_EQ(g.tensors[0].elements(), 1u);
    EXPECT_EQ(g.tensors[1].elements(), 105u);
    EXPECT_EQ(graph_error([&] { g.tensors[2].elements(); }), "invalid tensor huge");
}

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
        ASSERT_EQ(graph_error([&] { g.validate(); }), "");
        c.change(g);
        EXPECT_EQ(graph_error([&] { g.validate(); }), c.message) << c.what;
    }
}

TEST(GraphValidate, KindsAndOperationShapesAreNotChecked) {
    Graph g;
    const TensorId x = g.input("x", {4, 4});
    const TensorId y = g.gelu("y", x);
    g.tensors[y.value].shape = {7};
    g.tensors[x.value].kind = TensorKind::Output;
    g.outputs.push_back(x);
    EXPECT_NO_THROW(g.validate());
}

}  // namespace
}  // namespace vqu::compiler
