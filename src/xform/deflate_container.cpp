#include "xform/deflate_container.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quillon/quillon.hpp"
#include "xform/container_format.hpp"
#include "xform/container_scanners.hpp"
#include "xform/container_writer.hpp"
#include "xform/decode_memory.hpp"

namespace kelp::xform {

std::optional<ContainerOutput> encode_zip(Bytes file, const LooseMatcher& loose, bool automatic,
                                          TransformMemory& memory) {
  return xform::container::encode_container(file, xform::container::scan_zip(file, loose, automatic, memory), memory);
}

std::optional<ContainerOutput> encode_gzip(Bytes file, TransformMemory& memory) {
  return xform::container::encode_container(file, xform::container::scan_gzip(file, memory), memory);
}

std::optional<ContainerOutput> encode_png(Bytes file, TransformMemory& memory) {
  std::optional<xform::container::ScannedStream> stream = xform::container::scan_png(file, memory);
  if (!stream) return std::nullopt;
  std::vector<xform::container::ScannedStream> streams;
  streams.push_back(std::move(*stream));
  return xform::container::encode_container(file, std::move(streams), memory);
}

namespace {

using namespace container;

// A deflate part record's fixed header.
struct PartHeader {
  std::uint8_t flags = 0;
  std::uint32_t deflate = 0;
  std::uint32_t plain = 0;
  std::uint32_t corrections = 0;
  std::uint32_t insertions = 0;
};

struct Insertion {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

PartHeader read_part_header(Bytes record) {
  return {record[1], load_le<std::uint32_t>(record.data() + 2), load_le<std::uint32_t>(record.data() + 6),
          load_le<std::uint32_t>(record.data() + 10), load_le<std::uint32_t>(record.data() + 14)};
}

Insertion read_insertion(Bytes record, std::size_t i) {
  const std::uint8_t* at = record.data() + PART_HEADER_LEN + i * INSERTION_LEN;
  return {load_le<std::uint32_t>(at), load_le<std::uint32_t>(at + 4)};
}

bool header_within_limits(const PartHeader& header) {
  return header.flags <= PART_FLAGS_MAX && header.deflate <= PART_DEFLATE_MAX && header.plain <= PART_PLAIN_MAX &&
         header.corrections <= PART_CORRECTIONS_MAX && header.insertions <= PART_INSERTIONS_MAX;
}

Result<void> emit_some(const ContainerParser::Emit& emit, Bytes bytes) {
  if (bytes.empty()) return {};
  return emit(bytes);
}

// Input is buffered in slices of at most this much, so that the buffer holds the
// record being read and at most one slice beyond it, however large the pieces
// the caller hands over.
constexpr std::size_t FEED_SLICE = std::size_t{1} << 20;

// What re-creating a part takes besides its plain bytes and its output: the
// replay's hash chains and window.
constexpr std::uint64_t RECREATE_WORKING_MEMORY = std::uint64_t{1} << 20;

}  // namespace

struct ContainerParser::Impl {
  enum class Stage { Magic, Records, Ended };

  Stage stage = Stage::Magic;
  ByteVector buffer;
  std::size_t consumed = 0;
  // The length of the record at the front of the unconsumed input, once its
  // header has been checked; 0 while not known.
  std::size_t awaited = 0;
  // The state of the deflate stream in progress, between its first and last part.
  std::optional<quillon::StreamState> part_state;
  // The plain bytes the stream's state keeps from its parts so far: the replay's
  // buffer holds the largest part's.
  std::uint64_t stream_plain = 0;
  // The memory of the part record being read and of the stream in progress, held
  // from the moment a first part's length is known until the stream's last part is
  // decoded, and resized for every part and between parts.
  std::optional<MemoryGate::Pass> pass;
  // The first error: the parser reads nothing after it.
  std::optional<Error> failure;

  [[nodiscard]] Bytes unconsumed() const { return Bytes(buffer).subspan(consumed); }

  // Handles every complete record in the unconsumed input.
  Result<void> consume_records(const Emit& emit) {
    for (;;) {
      const Bytes input = unconsumed();
      if (input.empty() || input.size() < awaited) return {};
      if (stage == Stage::Ended) return fail("trailing data after end of stream");
      if (stage == Stage::Magic) {
        if (input.size() < MAGIC.size()) return {};
        if (!std::equal(MAGIC.begin(), MAGIC.end(), input.begin())) return fail("bad deflate-container stream");
        consumed += MAGIC.size();
        stage = Stage::Records;
        continue;
      }
      const std::size_t used = KELP_TRY(record(input, emit));
      if (used == 0) {
        make_room();
        return {};
      }
      consumed += used;
      awaited = 0;
    }
  }

  // Once the length of the record at the front is known, the buffer holds it and
  // one slice more without growing again (a doubling buffer would hold up to twice
  // the record).
  void make_room() {
    if (awaited == 0 || buffer.capacity() - consumed >= awaited + FEED_SLICE) return;
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    consumed = 0;
    buffer.reserve(awaited + FEED_SLICE);
  }

  // Handles the record at the start of `input`: its length, or 0 when it is not
  // complete yet.
  Result<std::size_t> record(Bytes input, const Emit& emit) {
    switch (input[0]) {
      case END_RECORD:
        if (part_state) return fail("stream ends inside a deflate stream");
        stage = Stage::Ended;
        return 1;
      case RAW_RECORD:
        return raw_record(input, emit);
      case DEFLATE_PART:
        return deflate_part(input, emit);
      default:
        return fail("bad record type " + std::to_string(input[0]));
    }
  }

  Result<std::size_t> raw_record(Bytes input, const Emit& emit) {
    if (part_state) return fail("raw record inside a deflate stream");
    if (input.size() < RAW_HEADER_LEN) return 0;
    const std::uint32_t length = load_le<std::uint32_t>(input.data() + 1);
    if (length == 0 || length > RAW_RECORD_MAX) return fail("bad raw record");
    awaited = RAW_HEADER_LEN + length;
    if (input.size() < awaited) return 0;
    KELP_TRY(emit(input.subspan(RAW_HEADER_LEN, length)));
    return awaited;
  }

  // The length of the part record at the start of `record`, or 0 when its header
  // or insertion table is not complete yet; fails when they break the limits or
  // the order of parts.
  Result<std::size_t> part_length(Bytes input) const {
    if (input.size() < PART_HEADER_LEN) return 0;
    const PartHeader header = read_part_header(input);
    if (!header_within_limits(header)) return fail("bad deflate record");
    const std::size_t table_end = PART_HEADER_LEN + std::size_t{header.insertions} * INSERTION_LEN;
    if (input.size() < table_end) return 0;
    std::uint64_t inserted = 0;
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < header.insertions; ++i) {
      const Insertion insertion = read_insertion(input, i);
      inserted += insertion.length;
      if (insertion.offset > header.deflate || insertion.offset < previous || insertion.length > INSERTED_BYTES_MAX ||
          inserted > INSERTED_BYTES_MAX) {
        return fail("bad deflate record");
      }
      previous = insertion.offset;
    }
    if (((header.flags & FIRST_PART) != 0) == part_state.has_value()) return fail("bad deflate part order");
    return table_end + header.corrections + inserted + header.plain;
  }

  // Holds `bytes` of the decoders' shared memory.
  void hold_memory(std::uint64_t bytes) {
    if (pass) {
      pass->resize(bytes);
    } else {
      pass.emplace(decode_memory(), bytes);
    }
  }

  // Takes the memory that reading and re-creating a part of `length` bytes with
  // `header` takes: the buffer, which holds the record and a slice and may move
  // to hold them; the part's plain bytes in the replay besides those the stream
  // keeps; and its output, which grows by doubling.
  void take_part_memory(const PartHeader& header, std::size_t length) {
    const std::uint64_t wanted = std::uint64_t{length} + FEED_SLICE;
    const std::uint64_t buffer_room = buffer.capacity() + (buffer.capacity() - consumed < wanted ? wanted : 0);
    hold_memory(buffer_room + stream_plain + header.plain + 2 * std::uint64_t{header.deflate} +
                RECREATE_WORKING_MEMORY);
  }

  // After a part: what the stream keeps until its next part, the buffer and the
  // plain bytes in the replay; nothing once the stream has ended.
  void keep_stream_memory() {
    if (part_state) {
      hold_memory(buffer.capacity() + stream_plain + RECREATE_WORKING_MEMORY);
    } else {
      pass.reset();
    }
  }

  Result<std::size_t> deflate_part(Bytes input, const Emit& emit) {
    if (awaited == 0) {
      awaited = KELP_TRY(part_length(input));
      if (awaited == 0) return 0;
      take_part_memory(read_part_header(input), awaited);
    }
    if (input.size() < awaited) return 0;
    const PartHeader header = read_part_header(input);
    const std::size_t table_end = PART_HEADER_LEN + std::size_t{header.insertions} * INSERTION_LEN;
    const Bytes corrections = input.subspan(table_end, header.corrections);
    const Bytes plain = input.subspan(awaited - header.plain, header.plain);
    Bytes inserted =
        input.subspan(table_end + header.corrections, awaited - header.plain - table_end - header.corrections);

    if ((header.flags & FIRST_PART) != 0) part_state.emplace();
    quillon::Expected<std::vector<std::uint8_t>> recreated = quillon::recreate(*part_state, plain, corrections);
    if (!recreated) return fail("deflate recreate failed: " + recreated.error().describe());
    if (recreated->size() != header.deflate) return fail("deflate recreate: wrong length");
    const Bytes deflate(*recreated);
    std::size_t emitted = 0;
    for (std::size_t i = 0; i < header.insertions; ++i) {
      const Insertion insertion = read_insertion(input, i);
      KELP_TRY(emit_some(emit, deflate.subspan(emitted, insertion.offset - emitted)));
      KELP_TRY(emit_some(emit, inserted.first(insertion.length)));
      inserted = inserted.subspan(insertion.length);
      emitted = insertion.offset;
    }
    KELP_TRY(emit_some(emit, deflate.subspan(emitted)));
    stream_plain = std::max<std::uint64_t>(stream_plain, header.plain);
    if ((header.flags & LAST_PART) != 0) {
      part_state.reset();
      stream_plain = 0;
    }
    keep_stream_memory();
    return awaited;
  }

  // Drops the consumed prefix once it is at least half of what is buffered, so
  // that the buffer holds about one record plus what is not consumed yet; and once
  // no stream holds memory, gives back the room a large part record took.
  void drop_consumed() {
    if (consumed != 0 && 2 * consumed >= buffer.size()) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
      consumed = 0;
    }
    if (!pass && buffer.capacity() > 4 * FEED_SLICE + buffer.size()) buffer.shrink_to_fit();
  }
};

ContainerParser::ContainerParser() : impl_(std::make_unique<Impl>()) {}
ContainerParser::~ContainerParser() = default;
ContainerParser::ContainerParser(ContainerParser&&) noexcept = default;
ContainerParser& ContainerParser::operator=(ContainerParser&&) noexcept = default;

Result<void> ContainerParser::feed(Bytes bytes, const Emit& emit) {
  Impl& parser = *impl_;
  if (parser.failure) return fail(*parser.failure);
  while (!bytes.empty()) {
    const Bytes slice = bytes.first(std::min(bytes.size(), FEED_SLICE));
    bytes = bytes.subspan(slice.size());
    append_bytes(parser.buffer, slice);
    Result<void> handled = parser.consume_records(emit);
    if (!handled) {
      parser.failure = handled.error();
      parser.pass.reset();
      return handled;
    }
    parser.drop_consumed();
  }
  return {};
}

Result<void> ContainerParser::finish() const {
  if (impl_->stage != Impl::Stage::Ended || !impl_->unconsumed().empty()) {
    return fail("truncated deflate-container stream");
  }
  return {};
}

}  // namespace kelp::xform
