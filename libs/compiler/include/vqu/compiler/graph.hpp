// The operation graph of 32-bit float tensors. Tensors and operations are only ever appended, and
// an operation can name only tensors that already exist, so the operation list in order is an
// execution order; the compiler schedules straight down it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vqu::compiler {

// Extents, outermost first.
using Shape = std::vector<std::size_t>;

struct TensorId {
    std::size_t value = 0;
    friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

struct OpId {
    std::size_t value = 0;
    friend auto operator<=>(const OpId&, const OpId&) = default;
};

enum class DType { F32 };

// Bytes per element.
constexpr std::size_t element_size(DType) { return 4; }

enum class TensorKind { Input = 0, Weight = 1, Intermediate = 2, Output = 3 };

struct Tensor {
    TensorId id;
    std::string name;
    DType dtype = DType::F32;
    Shape shape;
    TensorKind kind = TensorKind::Input;
    std::optional<OpId> producer;

    // The product of the extents (1 for an empty shape). Throws CompileError when the count does
    // not fit a machine word; Graph::validate rejects such tensors, and those whose size in bytes
    // does not fit.
    std::size_t elements() const;
};

// Operation kinds and what each carries.
struct MatMul {
    friend bool operator==(const MatMul&, const MatMul&) = default;
};
struct Add {
    friend bool operator==(const Add&, const Add&) = default;
};
struct Mul {
    friend bool operator==(const Mul&, const Mul&) = default;
};
struct Reshape {
    Shape shape;
    friend bool operator==(const Reshape&, const Reshape&) = default;
};
struct Transpose {
    std::vector<std::size_t> permutation;
    friend bool operator==(const Transpose&, const Transpose&) = default;
};
struct LayerNorm {
    float epsilon = 0.0f;
    friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
};
struct Softmax {
    std::size_t axis = 0;
    friend bool operator==(const Softmax&, const Softmax&) = default;
};
struct Gelu {
    friend bool operator==(const Gelu&, const Gelu&) = default;
};

using OpKind = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu>;

struct Op {
    OpId id;
    std::string name;
    OpKind kind;
    std::vector<TensorId> inputs;  // operand order, left operand first
    TensorId output;
};

// Builders throw CompileError (Graph case) and leave the graph unchanged when they fail.
struct Graph {
    std::vector<Tensor> tensors;
    std::vector<Op> ops;
    std::vector<TensorId> outputs;

    TensorId input(std::string_view name, Shape shape);
    TensorId weight(std::string_view name, Shape shape);
    // Throws when `tensor` names no tensor: an output entry must always be one.
    void mark_output(TensorId tensor);

    TensorId matmul(std::string_view name, TensorId lhs, TensorId rhs);
    TensorId add(std::string_view name, TensorId lhs, TensorId rhs);
    TensorId mul(std::string_view name, TensorId lhs, TensorId rhs);
    // The new shape must hold the same number of elements.
    TensorId reshape(std::string_view name, TensorId input, Shape shape);
    TensorId transpose(std::string_view name, TensorId input, std::vector<std::size_t> permutation);
    TensorId layer_norm(std::string_view name, TensorId input, float epsilon);
    TensorId softmax(std::string_view name, TensorId input, std::size_t axis);
    TensorId gelu(std::string_view name, TensorId input);

    // The structural checks run before compiling; throws CompileError at the first failure.
    void validate() const;

private:
    TensorId tensor(std::string_view name, Shape shape, TensorKind kind, std::optional<OpId> producer);
    TensorId op(std::string_view name, OpKind kind, std::vector<TensorId> inputs, Shape output_shape);
    TensorId binary(std::string_view name, OpKind kind, TensorId lhs, TensorId rhs);
    void check_inputs(std::string_view name, const std::vector<TensorId>& inputs) const;
};

}  // namespace vqu::compiler

template <>
struct std::hash<vqu::compiler::TensorId> {
    std::size_t operator()(const vqu::compiler::TensorId& id) const noexcept {
        return std::hash<std::size_t>{}(id.value);
    }
};
