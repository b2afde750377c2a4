// The wire layout of package files: struct sizes, field ordinals and positions, as the compiled
// schema reports them.
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>

#include <gtest/gtest.h>

#include <utility>

#include "schema/application.capnp.h"
#include "struct_sizes.hpp"

namespace vqu::package::wire {
namespace {

// One expected field: its name and explicit ordinal, and whether it lives in the data section or
// the pointer section; position is a byte offset for 'b' and a pointer index for 'p'.
struct FieldLayout {
    const char* name;
    unsigned ordinal;
    char where;         // 'b': byte offset in the data section, 'p': pointer slot
    unsigned position;
};

// Expected shape of one struct: data section size in 8-byte words, pointer count, and its fields
// in the order the schema declares them.
struct StructLayout {
    capnp::StructSchema schema;
    unsigned data_words;
    unsigned pointers;
    std::vector<FieldLayout> fields;  // in declaration order
};

// Byte size of the scalar types these structs use; any other type gives 0 and counts as a pointer,
// so a field of some other scalar type fails the 'where' check.
unsigned byte_width(capnp::Type type) {
    switch (type.which()) {
        case capnp::schema::Type::UINT32: return 4;
        case capnp::schema::Type::UINT64: return 8;
        case capnp::schema::Type::ENUM: return 2;
        default: return 0;
    }
}

// Checks each struct's section sizes and every field's ordinal and placement against a fixed
// table, so a schema edit that moves any field on the wire fails here.
TEST(SchemaLayout, StructsAndFields) {
    using capnp::Schema;
    const StructLayout layouts[] = {
        {Schema::from<Blob>(), 2, 2,
         {{"sha256", 0, 'p', 0}, {"uncompressedSize", 1, 'b', 0}, {"codec", 2, 'b', 8}, {"data", 3, 'p', 1}}},
        {Schema::from<Segment>(), 4, 0,
         {{"address", 0, 'b', 0}, {"memorySize", 1, 'b', 4}, {"blobIndex", 2, 'b', 8}, {"blobOffset", 3, 'b', 16},
          {"fileSize", 4, 'b', 12}, {"flags", 5, 'b', 24}}},
        {Schema::from<TileImage>(), 2, 1,
         {{"physicalTile", 0, 'b', 0}, {"entryPoint", 1, 'b', 4}, {"segments", 2, 'p', 0},
          {"commandAddress", 3, 'b', 8}, {"diagnosticAddress", 4, 'b', 12}}},
        {Schema::from<RegionSlice>(), 3, 0,
         {{"tile", 0, 'b', 0}, {"tileAddress", 1, 'b', 4}, {"fileOffset", 2, 'b', 8}, {"size", 3, 'b', 16}}},
        {Schema::from<Binding>(), 0, 4,
         {{"name", 0, 'p', 0}, {"dtype", 1, 'p', 1}, {"shape", 2, 'p', 2}, {"slices", 3, 'p', 3}}},
        {Schema::from<HostPage>(), 2, 0, {{"index", 0, 'b', 0}, {"size", 1, 'b', 8}}},
        {Schema::from<HostSlice>(), 4, 0,
         {{"page", 0, 'b', 0}, {"pageOffset", 1, 'b', 8}, {"fileOffset", 2, 'b', 16}, {"size", 3, 'b', 24}}},
        {Schema::from<HostCall>(), 1, 3,
         {{"name", 0, 'p', 0}, {"command", 1, 'b', 0}, {"phases", 2, 'b', 4}, {"inputs", 3, 'p', 1},
          {"outputs", 4, 'p', 2}}},
        {Schema::from<HostExchange>(), 2, 3,
         {{"startupMark", 0, 'b', 0}, {"commandPage", 1, 'b', 4}, {"commandOffset", 2, 'b', 8}, {"pages", 3, 'p', 0},
          {"attachOrder", 4, 'p', 1}, {"calls", 5, 'p', 2}}},
        {Schema::from<EntryPoint>(), 1, 1, {{"name", 0, 'p', 0}, {"command", 1, 'b', 0}}},
        {Schema::from<Application>(), 2, 10,
         {{"schemaVersion", 0, 'b', 0}, {"compilerVersion", 1, 'p', 0}, {"target", 2, 'p', 1},
          {"tileMemoryBase", 3, 'b', 4}, {"tileMemorySize", 4, 'b', 8}, {"blobs", 5, 'p', 2}, {"tiles", 6, 'p', 3},
          {"inputs", 7, 'p', 4}, {"outputs", 8, 'p', 5}, {"weights", 9, 'p', 6}, {"hostExchange", 10, 'p', 7},
          {"entryPoints", 11, 'p', 8}, {"buildDigest", 12, 'p', 9}}},
    };
    for (const StructLayout& layout : layouts) {
        const auto node = layout.schema.getProto();
        SCOPED_TRACE(node.getDisplayName().cStr());
        EXPECT_EQ(node.getStruct().getDataWordCount(), layout.data_words);
        EXPECT_EQ(node.getStruct().getPointerCount(), layout.pointers);
        // A discriminant count of zero means the struct contains no union.
        EXPECT_EQ(node.getStruct().getDiscriminantCount(), 0u);
        const auto fields = layout.schema.getFields();
        // ASSERT because the inner loop indexes both lists by the same position.
        ASSERT_EQ(fields.size(), layout.fields.size());
        for (unsigned i = 0; i < fields.size(); ++i) {
            const FieldLayout& want = layout.fields[i];
            const auto proto = fields[i].getProto();
            SCOPED_TRACE(want.name);
            EXPECT_EQ(std::string(proto.getName().cStr()), want.name);
            EXPECT_EQ(proto.getOrdinal().getExplicit(), want.ordinal);
            // Group fields are not slots and have no offset of their own, so any group fails here.
            ASSERT_TRUE(proto.isSlot());
            const unsigned width = byte_width(fields[i].getType());
            EXPECT_EQ(width == 0 ? 'p' : 'b', want.where);
            // Cap'n Proto gives a data slot's offset in units of the field's own size, so a
            // four-byte field at slot offset 3 starts at byte 12; a pointer field's offset is
            // already its pointer index.
            const unsigned position = proto.getSlot().getOffset() * (width == 0 ? 1 : width);
            EXPECT_EQ(position, want.position);
            // Cap'n Proto stores a field XORed with its explicit default, so requiring none keeps
            // each field's stored bytes equal to its value.
            EXPECT_FALSE(proto.getSlot().getHadExplicitDefault());
        }
    }
}

// The sizes that the writer and the reader charge for each struct are the compiled schema's.
TEST(SchemaLayout, ChargedStructSizes) {
    using capnp::Schema;
    // Pairs each compiled struct with the StructSize constant the writer and reader use, covering
    // eleven structs.
    const std::pair<capnp::StructSchema, StructSize> sizes[] = {
        {Schema::from<Application>(), kApplicationSize}, {Schema::from<Blob>(), kBlobSize},
        {Schema::from<TileImage>(), kTileImageSize},     {Schema::from<Segment>(), kSegmentSize},
        {Schema::from<Binding>(), kBindingSize},         {Schema::from<RegionSlice>(), kRegionSliceSize},
        {Schema::from<HostExchange>(), kHostExchangeSize}, {Schema::from<HostPage>(), kHostPageSize},
        {Schema::from<HostCall>(), kHostCallSize},       {Schema::from<HostSlice>(), kHostSliceSize},
        {Schema::from<EntryPoint>(), kEntryPointSize},
    };
    // Only section sizes are compared here; field placement is covered by StructsAndFields.
    for (const auto& [schema, size] : sizes) {
        const auto node = schema.getProto();
        SCOPED_TRACE(node.getDisplayName().cStr());
        EXPECT_EQ(node.getStruct().getDataWordCount(), size.data_words);
        EXPECT_EQ(node.getStruct().getPointerCount(), size.pointers);
    }
}

// The wire stores an enumerant's ordinal, so raw must stay 0 and zstd 1, and no third value may be
// declared.
TEST(SchemaLayout, BlobCodec) {
    const auto enumerants = capnp::Schema::from<BlobCodec>().getEnumerants();
    ASSERT_EQ(enumerants.size(), 2u);
    EXPECT_EQ(std::string(enumerants[0].getProto().getName().cStr()), "raw");
    EXPECT_EQ(enumerants[0].getOrdinal(), 0u);
    EXPECT_EQ(std::string(enumerants[1].getProto().getName().cStr()), "zstd");
    EXPECT_EQ(enumerants[1].getOrdinal(), 1u);
}

TEST(SchemaLayout, SegmentBytes) {
    capnp::MallocMessageBuilder message;
    // Only blobIndex, blobOffset and fileSize are set, so any nonzero byte elsewhere would show a
    // field out of place.
    auto segment = message.initRoot<Segment>();
    segment.setBlobIndex(3);
    segment.setBlobOffset(0x1000);
    segment.setFileSize(16);
    const auto data = capnp::toAny(segment.asReader()).getDataSection();
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    // The 32-byte data section in little-endian order: blobIndex 3 at byte 8, fileSize 16 at byte
    // 12, and 0x1000 as bytes 0x00, 0x10 at 16 and 17, with address, memorySize and flags all
    // zero.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0,  3, 0, 0, 0, 16, 0, 0, 0,
                                                0, 0x10, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vqu::package::wire
