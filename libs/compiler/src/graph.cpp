/*
 * Builds an operation graph of F32 tensors and the operations that produce them, each kept in a
 * vector whose index is its id. Inputs and weights become tensors with no producer. Each operation
 * builder checks that its inputs exist, works out the output shape and then calls op, which
 * appends the output tensor and its operation together. mark_output records a tensor as a graph
 * result. validate checks the whole graph again afterwards: ids match positions, shapes are
 * non-empty with no zero extent and a byte count that fits, each operation's output names that
 * operation as producer, and there is at least one output.
 */
#include "vqu/compiler/graph.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shape_math.hpp"
#include "vqu/compiler/error.hpp"

namespace vqu::compiler {

// An empty shape counts as one element, because checked_elements starts from 1; only a product
// that overflows a machine word throws. For example {4, 256} gives 1024.
std::size_t Tensor::elements() const {
    const std::optional<std::size_t> count = checked_elements(shape);
    if (!count) throw CompileError::graph(fmt::format("invalid tensor {}", name));
    return *count;
}

TensorId Graph::tensor(std::string_view name, Shape shape, TensorKind kind, std::optional<OpId> producer) {
    // The id is the index the tensor is about to take, which keeps the id equal to its position,
    // as validate requires.
    const TensorId id{tensors.size()};
    tensors.push_back(Tensor{id, std::string(name), DType::F32, std::move(shape), kind, producer});
    return id;
}

// Only checks that each id is in range; the same tensor may appear more than once in the list.
void Graph::check_inputs(std::string_view name, const std::vector<TensorId>& inputs) const {
    for (const TensorId input : inputs) {
        if (input.value >= tensors.size()) throw CompileError::graph(fmt::format("{}: unknown input", name));
    }
}

namespace {

// Room for one more element with the usual geometric growth: a reserve of exactly one more would
// reallocate on every append and make building a graph quadratic.
template <typename T>
void make_room(std::vector<T>& list) {
    // Growth runs 0 to 8, then 16, 32 and so on.
    if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(8, list.capacity() * 2));
}

}  // namespace

TensorId Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs, Shape output_shape) {
    check_inputs(name, inputs);
    const OpId id{ops.size()};
    // The output id is read before anything is appended, so it is the index the new tensor will
    // take.
    const TensorId output{tensors.size()};
    // Both records are made and both lists have room before either is appended, so nothing that
    // follows can throw and leave the output tensor without its operation.
    Tensor made{output, std::string(name), DType::F32, std::move(output_shape), TensorKind::Intermediate, id};
    Op appended{id, std::string(name), std::move(kind), std::move(inputs), output};
    make_room(tensors);
    make_room(ops);
    tensors.push_back(std::move(made));
    ops.push_back(std::move(appended));
    return output;
}

TensorId Graph::input(std::string_view name, Shape shape) {
    return tensor(name, std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string_view name, Shape shape) {
    return tensor(name, std::move(shape), TensorKind::Weight, std::nullopt);
}

// A tensor marked twice is listed twice. Room is made before the kind changes, so the append
// cannot fail and leave an Output tensor that is missing from the list.
void Graph::mark_output(TensorId id) {
    if (id.value >= tensors.size()) throw CompileError::graph(fmt::format("invalid output {}", id.value));
    make_room(outputs);
    tensors[id.value].kind = TensorKind::Output;
    outputs.push_back(id);
}

TensorId Graph::matmul(std::string_view name, TensorId lhs, TensorId rhs) {
    check_inputs(name, {lhs, rhs});
    const Shape& a = tensors[lhs.value].shape;
    const Shape& b = tensors[rhs.value].shape;
    // Only rank-2 operands whose inner extents agree are accepted; [4, 256] x [256, 512] gives [4,
    // 512].
    if (a.size() != 2 || b.size() != 2 || a[1] != b[0])
        throw CompileError::graph(
            fmt::format("{}: incompatible matmul [{}] x [{}]", name, fmt::join(a, ", "), fmt::join(b, ", ")));
    return op(name, MatMul{}, {lhs, rhs}, Shape{a[0], b[1]});
}

TensorId Graph::binary(std::string_view name, OpKind kind, TensorId lhs, TensorId rhs) {
    check_inputs(name, {lhs, rhs});
    // Shapes must be exactly equal; there is no broadcasting.
    if (tensors[lhs.value].shape != tensors[rhs.value].shape)
        throw CompileError::graph(fmt::format("{}: binary shapes differ", name));
    return op(name, std::move(kind), {lhs, rhs}, tensors[lhs.value].shape);
}

TensorId Graph::add(std::string_view name, TensorId lhs, TensorId rhs) { return binary(name, Add{}, lhs, rhs); }

TensorId Graph::mul(std::string_view name, TensorId lhs, TensorId rhs) { return binary(name, Mul{}, lhs, rhs); }

TensorId Graph::reshape(std::string_view name, TensorId input, Shape shape) {
    check_inputs(name, {input});
    const std::optional<std::size_t> from = checked_elements(tensors[input.value].shape);
    const std::optional<std::size_t> to = checked_elements(shape);
    // A count that overflows on either side is rejected as well. [4, 256] may become [1024] but
    // not [1000].
    if (!from || !to || *from != *to) throw CompileError::graph(fmt::format("{}: reshape changes element count", name));
    return op(name, Reshape{shape}, {input}, shape);
}

TensorId Graph::transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation) {
    check_inputs(name, {input});
    const Shape& in = tensors[input.value].shape;
    const std::size_t rank = in.size();
    // The set drops repeated axes, so a repeated axis leaves fewer distinct axes than the rank and
    // is rejected.
    const std::set<std::size_t> axes(permutation.begin(), permutation.end());
    // The set is ordered, so its last element is the largest axis; a rank-0 input with an empty
    // permutation passes.
    const bool in_range = axes.empty() || *axes.rbegin() < rank;
    if (permutation.size() != rank || axes.size() != rank || !in_range)
        throw CompileError::graph(fmt::format("{}: invalid transpose permutation", name));
    Shape out;
    out.reserve(rank);
    // Output axis i takes the extent of input axis permutation[i]: [2, 3, 4] with {2, 0, 1} gives
    // [4, 2, 3].
    for (const std::size_t axis : permutation) out.push_back(in[axis]);
    return op(name, Transpose{std::move(permutation)}, {input}, std::move(out));
}

TensorId Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
    check_inputs(name, {input});
    // Epsilon is stored as given, without any check, and the shape is unchanged.
    return op(name, LayerNorm{epsilon}, {input}, tensors[input.value].shape);
}

TensorId Graph::softmax(std::string_view name, TensorId input, std::size_t axis) {
    check_inputs(name, {input});
    if (axis >= tensors[input.value].shape.size())
        throw CompileError::graph(fmt::format("{}: softmax axis out of range", name));
    return op(name, Softmax{axis}, {input}, tensors[input.value].shape);
}

TensorId Graph::gelu(std::string_view name, TensorId input) {
    check_inputs(name, {input});
    return op(name, Gelu{}, {input}, tensors[input.value].shape);
}

void Graph::validate() const {
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        // A tensor is valid when its id matches its index, it has at least one dimension and its
        // byte count fits a machine word; the next line also rejects any zero extent.
        bool valid = t.id.value == i && !t.shape.empty() && checked_bytes(t.shape).has_value();
        for (const std::size_t extent : t.shape) valid = valid && extent != 0;
        if (!valid) throw CompileError::graph(fmt::format("invalid tensor {}", t.name));
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& o = ops[i];
        bool valid = o.id.value == i && o.output.value < tensors.size();
        for (const TensorId input : o.inputs) valid = valid && input.value < tensors.size();
        // Only reached when the output id is in range, because && stops evaluating at the first
        // false.
        valid = valid && tensors[o.output.value].producer == o.id;
        if (!valid) throw CompileError::graph(fmt::format("invalid op {}", o.name));
    }
    if (outputs.empty()) throw CompileError::graph("graph has no outputs");
    // Memory planning keeps graph outputs alive by their ids, so every entry must name a tensor.
    for (const TensorId output : outputs) {
        if (output.value >= tensors.size()) throw CompileError::graph(fmt::format("invalid output {}", output.value));
    }
}

}  // namespace vqu::compiler
