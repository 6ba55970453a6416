/*
 * Reads a tagged binary format from a ByteSource through a window: buffer_ holds file bytes
 * starting at origin_, and local_ is the cursor inside it. A file shorter than the default window
 * is read whole at construction, and local_ is then the file position itself. A compressed segment
 * can be read in place: its content replaces the window, the file window is saved beside it and
 * restored on leaving, and Marks and window_count_ tell whether that content is still current.
 * Alternatively, an OwnedSegment decompresses into a separate content reader borrowed from the
 * file's slot pool, and streams content above a threshold instead of holding it. The scalar,
 * array, string and skip readers each check a tag byte, check the payload against the window, and
 * advance local_.
 */
#include "io/reader.hpp"

#include <algorithm>
#include <cstring>

#include "format/interrupt.hpp"
#include "format/zstd.hpp"

namespace zarn {

namespace {

constexpr const char *kStringError = "String could not be read [Position: {AbsolutePosition}]";
constexpr const char *kUnknownDataType = "UnpackData: Unknown data type";

}  // namespace

// ---------------------------------------------------------------- bit fields

BitConverter::BitConverter(int64_t length_of_bit_field) : width_(length_of_bit_field) {
    // Capping the width at 63 keeps the result, which is built one bit at a time from the left, a
    // non-negative int64_t.
    if (length_of_bit_field < 0 || length_of_bit_field > 63)
        throw InvalidValue("length_of_bit_field must lie between 0 and 63");
}

// Bits are counted from the most significant bit of bytes[0]. For example, width 3 at offset 6
// over {0x03, 0x80} takes bits 6 and 7 of the first byte (1, 1) and the top bit of the second byte
// (1), giving 0b111 = 7.
int64_t BitConverter::get(Bytes bytes, int64_t offset) const {
    if (offset < 0) throw InvalidValue("offset must not be negative");
    if (width_ == 0) return 0;
    // The last bit lies beyond any byte string when the sum would overflow.
    if (offset > INT64_MAX - width_) throw OutOfRange();
    const int64_t last_bit = offset + width_ - 1;
    // The last bit's byte must exist. For example, width 8 at offset 1 over a single byte gives
    // last_bit 8, which lies in byte 1, so the call throws.
    if (last_bit / 8 >= int64_t(bytes.size())) throw OutOfRange();
    int64_t result = 0;
    for (int64_t bit = offset; bit <= last_bit; ++bit) {
        const uint8_t mask = uint8_t(0x80u >> (bit & 7));
        result = (result << 1) | ((bytes[size_t(bit / 8)] & mask) ? 1 : 0);
    }
    return result;
}

// Within one byte the bit positions wrap modulo 8, so a field reads the byte's bits cyclically and
// never runs out of range. For example, 0x80 with width 3 at offset 7 takes bits 7, 0 and 1,
// giving 0b010 = 2.
int64_t BitConverter::get(uint8_t byte, int64_t offset) const {
    if (offset < 0) throw InvalidValue("offset must not be negative");
    int64_t result = 0;
    // Only the bit's place within a byte counts: unsigned arithmetic keeps
    // it exact (2**64 is a multiple of 8) where offset + width would overflow.
    for (int64_t k = 0; k < width_; ++k) {
        const uint64_t bit = uint64_t(offset) + uint64_t(k);
        const uint8_t mask = uint8_t(0x80u >> (bit & 7));
        result = (result << 1) | ((byte & mask) ? 1 : 0);
    }
    return result;
}

// ---------------------------------------------------------------- windows

Reader::Reader(std::unique_ptr<ByteSource> source, int64_t stream_length)
    : source_(std::move(source)), stream_length_(stream_length < 0 ? 0 : stream_length) {
    // A small file is held whole, so set_buffer and stand_at only move local_ and never reload.
    small_file_ = stream_length_ < kDefaultBufferSize;
    // The stream stands at its start: read without seeking.
    const int64_t size = small_file_ ? stream_length_ : kDefaultBufferSize;
    buffer_.resize(size_t(size));
    size_t got = 0;
    // The read loops until the requested size or a zero read. A stream shorter than its stated
    // length leaves a shorter buffer, and later window checks see that.
    while (got < buffer_.size()) {
        size_t n = source_->read(buffer_.data() + got, buffer_.size() - got);
        if (n == 0) break;
        got += n;
    }
    buffer_.resize(got);
}

void Reader::set_version(int64_t major, int64_t minor, int64_t revision) {
    version_ = Version{major, minor, revision};
    has_version_ = true;
}

// The requested size is clamped to what was left of the stream when it was opened, and a negative
// size means all of it. For example, with a length of 100, position 90 and size 50, ten bytes are
// read.
void Reader::read_file(int64_t position, int64_t size, ByteBuffer &data) {
    // Never read beyond the size the file had when it was opened.
    const int64_t left = stream_length_ - position;
    if (size < 0 || size > left) size = left > 0 ? left : 0;
    data.resize(static_cast<size_t>(size));
    // When there is nothing to read, a seek still leaves the source standing at the position.
    if (data.empty()) source_->seek(position);
    size_t got = 0;
    while (got < data.size()) {
        // The first read goes to the position; later reads continue from where it stopped. data is
        // cut back to the bytes that actually arrived.
        size_t n = got == 0 ? source_->read_at(position, data.data(), data.size())
                            : source_->read(data.data() + got, data.size() - got);
        if (n == 0) break;
        got += n;
    }
    data.resize(got);
}

// Hands the range to sink in pieces of at most 64 KiB, so the range is never held whole. For
// example, 150000 bytes arrive as 65536, 65536 and 18928.
void Reader::read_file_range(int64_t position, int64_t size, const std::function<void(Bytes)> &sink) {
    if (position < 0) position = 0;
    const int64_t left = stream_length_ - position;
    if (size > left) size = left;
    if (size <= 0) return;
    constexpr int64_t kPiece = 65536;
    std::vector<uint8_t> piece(size_t(std::min(size, kPiece)));
    source_->seek(position);
    while (size > 0) {
        const size_t want = size_t(std::min(size, kPiece));
        size_t got = 0;
        while (got < want) {
            const size_t n = source_->read(piece.data() + got, want - got);
            if (n == 0) break;
            got += n;
        }
        if (got > 0) sink(Bytes(piece.data(), got));
        if (got < want) return;  // the file is shorter than when it was opened
        size -= int64_t(got);
    }
}

void Reader::load_window(int64_t position, int64_t size) {
    // Read into the spare memory, so that a failed read leaves the window
    // as it was.
    read_file(position, size, spare_);
    // The old window becomes the spare memory, which the next load reuses.
    buffer_.swap(spare_);
    trim_spare();
    origin_ = position;
    local_ = 0;
}

void Reader::trim_spare() noexcept {
    // A segment far larger than a spectrum's (a block of records, above
    // all) does not keep its memory: an open file would hold it for nothing.
    constexpr size_t kKeptSpare = size_t(4) << 20;
    if (spare_.capacity() > kKeptSpare) ByteBuffer().swap(spare_);
}

void Reader::restore_file_window() noexcept {
    buffer_.swap(saved_window_);
    // The first swap puts the file window back in buffer_ and the decompressed content in
    // saved_window_. This swap moves that content into spare_ for reuse, and the old spare goes to
    // saved_window_, which is then freed. local_ is left for the caller to set.
    spare_.swap(saved_window_);
    ByteBuffer().swap(saved_window_);
    trim_spare();
    origin_ = saved_origin_;
    in_decompressed_ = false;
}

// Positions outside [0, stream_length_) are ignored, and the cursor stays where it was.
void Reader::set_buffer(int64_t position, int64_t required_size, bool force_update_buffer) {
    if (position < 0 || stream_length_ <= position) return;
    // A file offset means nothing inside decompressed content: return to the
    // file window first.
    if (in_decompressed_) restore_file_window();
    if (small_file_) {
        local_ = position;
        return;
    }
    // The window is kept when at least 21 bytes from position lie inside it. For example, with
    // origin 1000 and 4096 bytes, positions 1000 to 5075 reuse the window and 5076 reloads it.
    if (!force_update_buffer && required_size == 0 && origin_ <= position &&
        position + 20 < origin_ + int64_t(buffer_.size())) {
        local_ = position - origin_;
        return;
    }
    // A nonzero required_size loads exactly that many bytes from position, still clamped by
    // read_file.
    load_window(position, required_size != 0 ? required_size : kDefaultBufferSize);
}

// Forces a reload at the cursor's position that is at least required_size long and never smaller
// than the current window.
void Reader::reload_for(int64_t required_size) {
    // No window (a step keeps it, see KeptBytes): one of the default size.
    const int64_t window = buffer_.empty() ? kDefaultBufferSize : int64_t(buffer_.size());
    const int64_t n = window < required_size ? required_size : window;
    set_buffer(absolute_position(), n, true);
}

// In a small file or in decompressed content the window is the whole content, so what is left in
// it is all that remains.
int64_t Reader::remaining() const {
    if (small_file_ || in_decompressed_) return available_in_window();
    const int64_t left = stream_length_ - absolute_position();
    return left > 0 ? left : 0;
}

// The returned span points into buffer_ and is valid only until the window changes. The cursor
// advances by the full size even when the window holds fewer bytes, so callers detect a short read
// by the span's size.
Bytes Reader::get_bytes(int64_t size) {
    if (size < 0) size = 0;
    ensure_buffer(size);
    const int64_t start = local_;
    const int64_t length = std::min(size, available_in_window());
    local_ = add_sat(local_, size);
    if (length <= 0) return {};
    return Bytes(buffer_.data() + start, size_t(length));
}

void Reader::skip_bytes(int64_t size) {
    if (size <= 0) return;
    ensure_buffer(size);
    local_ = add_sat(local_, size);
}

// A segment is an Int32 byte count followed by that many compressed bytes. A segment inside
// decompressed content is refused.
Bytes Reader::compressed_segment() {
    if (in_decompressed_) throw ZarnError("Compressed segment inside a compressed segment");
    const int64_t n = read_int32();
    if (n < 0) throw DecompressionError("Compressed segment length is negative: " + std::to_string(n));
    Bytes data = get_bytes(n);
    if (int64_t(data.size()) < n) throw DecompressionError("Compressed segment is cut short");
    return data;
}

void Reader::decompress_segment(ByteBuffer &out, SegmentContent kind) {
    const Bytes data = compressed_segment();
    // Record segments are bounded by record_segment_limit. For example, 10 KiB of frames may yield
    // 2.5 MiB, while 1 KiB may still yield the 1 MiB floor.
    const size_t limit = kind == SegmentContent::Records ? record_segment_limit(data.size()) : kMaxDecompressedSize;
    source_->run_native(data.size(), [&] { zstd_decompress(data.data(), data.size(), limit, out); });
    // This is the file position just past the compressed bytes, where reading resumes when the
    // segment is left.
    after_decompressed_ = absolute_position();
}

void Reader::set_decompressed_buffer(SegmentContent kind) {
    // Decompressing into spare_ first means a failure leaves the file window untouched.
    decompress_segment(spare_, kind);
    saved_window_.swap(buffer_);
    saved_origin_ = origin_;
    buffer_.swap(spare_);
    in_decompressed_ = true;
    // Each content window gets a new count, so a Mark taken in earlier content is recognised as
    // stale by seat.
    ++window_count_;
    local_ = 0;
}

// Works like set_buffer without the range check or the exit from decompressed content, and loads a
// default-size window when the position is not well inside the current one.
void Reader::stand_at(int64_t position) {
    if (small_file_) {
        local_ = position;
        return;
    }
    if (origin_ <= position && position + 20 < origin_ + int64_t(buffer_.size())) {
        local_ = position - origin_;
        return;
    }
    load_window(position, kDefaultBufferSize);
}

void Reader::reset_decompressed_buffer() {
    // Touch the stream as leaving the segment always has: a closed stream
    // fails here with its own error, even though the file window is kept.
    source_->touch(after_decompressed_);
    if (in_decompressed_) restore_file_window();
    stand_at(after_decompressed_);
}

// Unlike reset_decompressed_buffer, this neither touches the stream nor loads a window. The cursor
// is only re-expressed against the restored window's origin.
void Reader::abandon_decompressed_buffer() noexcept {
    if (!in_decompressed_) return;
    restore_file_window();
    local_ = after_decompressed_ - origin_;
}

void Reader::seat(const Mark &m) {
    if (m.decompressed) {
        // A mark inside decompressed content is valid only while that same content, identified by
        // window_count_, is still current.
        if (!in_decompressed_ || window_count_ != m.window)
            throw ZarnError("The decompressed segment was left while it was being read");
        local_ = m.position;
        return;
    }
    if (in_decompressed_) restore_file_window();
    if (absolute_position() == m.position) return;
    stand_at(m.position);
}

// Touching the source first makes a closed stream fail with its own error before the reader moves.
void Reader::leave_segment(const Mark &m) {
    source_->touch(m.position);
    seat(m);
}

// ---------------------------------------------------------------- kept bytes

KeptBytes::KeptBytes(Reader &reader, Bytes bytes) : reader_(reader) {
    // The reader must keep its window in these cases, so the bytes are copied and the span refers
    // to the copy.
    if (reader.small_file_ || reader.in_decompressed_) {
        window_.assign(bytes.begin(), bytes.end());
        bytes_ = Bytes(window_.data(), window_.size());
        return;
    }
    // The memory moves with the vector: the span stays valid.
    window_.swap(reader.buffer_);
    // The reader is left with an empty buffer_. reload_for then falls back to a default-size
    // window.
    origin_ = reader.origin_;
    taken_ = true;
    bytes_ = bytes;
}

void KeptBytes::give_back() noexcept {
    if (!taken_) return;
    taken_ = false;
    Reader &r = reader_;
    // The window goes back only if the reader has not loaded another one and is not inside
    // decompressed content. Otherwise the kept memory is freed along with this object.
    if (!r.buffer_.empty() || r.in_decompressed_) return;
    const int64_t at = r.absolute_position();
    r.buffer_.swap(window_);
    r.origin_ = origin_;
    // The reader's absolute position is kept and re-expressed against the returned window's
    // origin.
    r.local_ = at - origin_;
}

// ---------------------------------------------------------------- owned segments

namespace {

// The source of a reader of decompressed content: there is no file.
class NoFile final : public ByteSource {
public:
    // A content reader never reaches a file, so any seek or read through it throws.
    void seek(int64_t) override { throw ZarnError("Decompressed content has no file"); }
    size_t read(uint8_t *, size_t) override { throw ZarnError("Decompressed content has no file"); }
};

// Spare memory that an open file keeps for the next decompressed segments,
// all its readers of content together.
constexpr size_t kKeptContent = size_t(4) << 20;

}  // namespace

// in_decompressed_ makes remaining() and KeptBytes treat this reader's buffer as the whole
// content.
Reader::Reader(ContentTag) : source_(std::make_unique<NoFile>()), in_decompressed_(true) {}

// Content readers that are parked in the slots are owned by the file reader and deleted with it.
Reader::~Reader() {
    for (std::atomic<Reader *> &slot : content_slots_) delete slot.exchange(nullptr);
}

OwnedSegment::OwnedSegment(Reader &file) : file_(file) {
    for (std::atomic<Reader *> &slot : file.content_slots_) {
        // The acquire exchange pairs with the release compare-exchange in give_back, so a reader
        // taken from a slot is seen as it was left there.
        if (Reader *kept = slot.exchange(nullptr, std::memory_order_acquire)) {
            content_.reset(kept);
            break;
        }
    }
    if (!content_) content_.reset(new Reader(Reader::ContentTag{}));
    // On failure the content reader goes back to the pool before the error propagates.
    try {
        open();
    } catch (...) {
        give_back();
        throw;
    }
    content_->local_ = 0;
    // Streamed segments set size_ in open; held ones take the size of the content.
    if (!streamed_) size_ = content_->buffer_.size();
    // The caller's code may have read with the file's reader meanwhile.
    file.seat(after_);
    // The file reader stands just past the compressed bytes, and a later reset_decompressed_buffer
    // returns there too.
    file.after_decompressed_ = after_.position;
}

OwnedSegment::~OwnedSegment() { give_back(); }

void OwnedSegment::open() {
    const Bytes data = file_.compressed_segment();
    after_ = file_.mark();
    ByteBuffer &out = content_->buffer_;
    // The result is -1 when no size is declared and -2 for an unreadable header.
    const int64_t declared = zstd_declared_size(data.data(), data.size());
    const size_t threshold = streamed_content();
    // With the default 8 MiB threshold, a declared 4 MiB is decompressed whole and a declared 20
    // MiB goes the large way. Undeclared content also goes the large way. An unreadable header, or
    // a declared size above 1 GiB, goes to zstd_decompress, which raises DecompressionError for
    // it.
    const bool large = declared == -1 || (declared > int64_t(threshold) && declared <= int64_t(kMaxDecompressedSize));
    if (!large) {
        file_.source().run_native(data.size(),
                                  [&] { zstd_decompress(data.data(), data.size(), kMaxDecompressedSize, out); });
        return;
    }
    // Large content takes long to decompress, and the caller's code may
    // run meanwhile (an interruption point) and replace the file's window:
    // the segment keeps it.
    kept_.emplace(file_, data);
    // The compressed bytes now live in kept_, so they stay valid even if the file reader's window
    // changes meanwhile.
    compressed_ = kept_->bytes();
    // Streams made inside this scope are interruption points.
    const InterruptibleScope interruptible;
    // Streams refuse windows above 2**23 bytes, and zstd_largest_window returns SIZE_MAX for
    // frames that streams would reject. Such frames are decompressed whole instead, and the kept
    // bytes are released afterwards.
    if (zstd_largest_window(compressed_.data(), compressed_.size()) > (size_t(1) << kStreamWindowLog)) {
        // The work is what the frame declares, however few bytes declare it.
        const size_t work = std::max(compressed_.size(), declared > 0 ? size_t(declared) : size_t(0));
        // The work passed to run_native is the declared content size when that is larger than the
        // compressed size, so a few bytes declaring a large content still count as large work.
        file_.source().run_native(
            work, [&] { zstd_decompress(compressed_.data(), compressed_.size(), kMaxDecompressedSize, out); });
        compressed_ = {};
        kept_.reset();
        return;
    }
    // A declared size both bounds the stream and becomes the segment's size.
    const size_t limit = declared >= 0 ? size_t(declared) : kMaxDecompressedSize;
    file_.source().run_native(declared >= 0 ? limit : compressed_.size(), [&] {
        if (declared >= 0) {
            // One pass checks the whole content against the declared size and keeps only its first
            // kStreamHead bytes.
            out.resize(kStreamHead);
            out.resize(zstd_pass_declared(compressed_.data(), compressed_.size(), limit, out.data(), out.size(),
                                          kStreamWindowLog));
            size_ = limit;
            streamed_ = true;
            return;
        }
        // Undeclared content up to the threshold is held whole, read into
        // memory that grows with it.
        FrameStream check(compressed_.data(), compressed_.size(), limit, kStreamWindowLog);
        size_t have = 0;
        // The buffer grows from 64 KiB by doubling up to the threshold. For example, with 300 KiB
        // of content the 512 KiB read yields 300 KiB and stops there, holding the content whole.
        for (size_t size = std::min(size_t(1) << 16, threshold);; size = std::min(2 * size, threshold)) {
            out.resize(size);
            have += check.read(out.data() + have, size - have);
            // ended() also catches content that fills the buffer exactly.
            if (have < size || check.ended()) {
                out.resize(have);
                return;
            }
            // The content did not end within the threshold, so the segment becomes streamed.
            if (size == threshold) break;
        }
        // Frees the memory of up to the threshold that was used for the failed whole read.
        ByteBuffer().swap(out);
        out.resize(kStreamHead);
        FrameStream again(compressed_.data(), compressed_.size(), limit, kStreamWindowLog);
        out.resize(again.read(out.data(), kStreamHead));
        // Skipping the rest measures the full content size, and raises DecompressionError if it
        // passes the limit.
        again.skip(SIZE_MAX);
        size_ = again.produced();
        streamed_ = true;
    });
}

// Each call decodes again from the start of the frames, so its cost grows with offset.
FrameStream OwnedSegment::stream_from(size_t offset) const {
    FrameStream stream(compressed_.data(), compressed_.size(), size_, kStreamWindowLog);
    // The compressed bytes are held by this segment, not by the caller's window, which is the case
    // allow_interruption is for.
    stream.allow_interruption();
    stream.skip(offset);
    return stream;
}

// The stream only moves forward. A read at or past the current position skips ahead, and one below
// first_ is refused.
void SegmentColumn::fill(size_t j) {
    // The content was checked to hold every array.
    if (j >= length_) throw OutOfRange("index out of range");
    if (!stream_) {
        stream_.emplace(segment_.stream_from(begin_));
        chunk_.resize(std::min(length_, kPiece));
    } else if (j < first_) {
        throw Misuse("a streamed column was read at " + std::to_string(j) + ", below " + std::to_string(first_) +
                     " where it stands");
    }
    // For example, after a fill at 10 that read 5, the stream stands at 15. A fill at 40 then
    // skips 25 and reads from 40.
    const size_t next = first_ + filled_;  // where the stream stands
    if (j > next) stream_->skip(j - next);
    first_ = j;
    filled_ = stream_->read(chunk_.data(), std::min(chunk_.size(), length_ - j));
    // A stream that yields nothing at a valid index means the content is shorter than the column
    // claims.
    if (filled_ == 0) throw OutOfRange("index out of range");
}

void OwnedSegment::give_back() noexcept {
    if (!content_) return;
    // Each slot keeps at most its share of the cap.
    if (content_->buffer_.capacity() > kKeptContent / Reader::kContentSlots) ByteBuffer().swap(content_->buffer_);
    for (std::atomic<Reader *> &slot : file_.content_slots_) {
        Reader *empty = nullptr;
        // The reader is parked in the first empty slot. When every slot is full, it is deleted
        // instead.
        if (slot.compare_exchange_strong(empty, content_.get(), std::memory_order_release)) {
            content_.release();
            return;
        }
    }
    content_.reset();
}

// ---------------------------------------------------------------- scalars

Symbol Reader::read_zarn_symbol() {
    // A symbol is two bytes: tag nibble 0x8, then a 12-bit value from the low nibble and the
    // second byte. For example, 0x81 0x2A gives 0x12A = 298.
    ensure_buffer(2);
    const uint8_t first = peek_byte();
    if ((first & 0xF0) != 0x80) throw ZarnError("Zarn symbol could not be read");
    const bool complete = available_in_window() >= 2;
    const uint8_t second = complete ? at()[1] : 0;
    // The cursor advances by 2 even when the second byte is missing, and the call then throws
    // OutOfRange.
    local_ += 2;
    if (!complete) throw OutOfRange();
    return symbol_from_value(int64_t(first & 0x0F) << 8 | second);
}

void Reader::confirm_zarn_symbol(Symbol expected) {
    if (read_zarn_symbol() != expected) throw ZarnError("Zarn symbol error");
}

bool Reader::is_tiny_uint() {
    ensure_buffer(1);
    // Bytes 0x38 to 0x3F hold the boolean tags (0x3E and 0x3F), so they are not counted as tiny
    // uints here, although read_tiny_uint accepts them.
    return peek_byte() <= 0x37;
}

bool Reader::read_bool() {
    ensure_buffer(1);
    const uint8_t first = peek_byte();
    // 0x3F reads as true and 0x3E as false. Other bytes from 0x38 to 0x3D advance the cursor and
    // then throw.
    if ((first & 0xF8) != 0x38) throw ZarnError("Boolean could not be read");
    local_ += 1;
    if ((first & 0x07) == 7) return true;
    if ((first & 0x07) == 6) return false;
    throw ZarnError("Boolean could not be read");
}

int64_t Reader::read_tiny_uint() {
    ensure_buffer(1);
    const uint8_t first = peek_byte();
    // A tiny uint is its own byte, 0x00 to 0x3F.
    if ((first & 0xC0) != 0) throw ZarnError("TinyUInt could not be read");
    local_ += 1;
    return first & 0x3F;
}

// A MiniUInt is tag nibble 0x9 plus 12 bits. For example, 0x9F 0xFF gives 4095.
int64_t Reader::read_mini_uint() {
    ensure_buffer(2);
    const uint8_t first = peek_byte();
    if ((first & 0xF0) != 0x90) throw ZarnError("MiniUInt could not be read");
    const bool complete = available_in_window() >= 2;
    const uint8_t second = complete ? at()[1] : 0;
    local_ += 2;
    if (!complete) throw OutOfRange();
    return int64_t(first & 0x0F) << 8 | second;
}

// Reads a tag byte followed by a little-endian payload of Width bytes (2, 4 or 8), and moves the
// cursor only on success.
template <typename T, uint8_t Tag, int Width>
T Reader::read_fixed(const char *message) {
    ensure_buffer(1 + Width);
    const uint8_t first = peek_byte();
    // A payload cut short by the end of the data is refused like a wrong tag.
    if (first != Tag || available_in_window() < 1 + Width) throw ZarnError(message);
    const uint8_t *p = at() + 1;
    local_ += 1 + Width;
    if constexpr (Width == 2) {
        return T(load_u16le(p));
    } else if constexpr (Width == 4) {
        return T(load_u32le(p));
    } else {
        return T(load_u64le(p));
    }
}

// Casting to the narrow signed type sign-extends the value, so the payload 0xFFFF reads as -1.
int64_t Reader::read_int16() { return int16_t(read_fixed<uint16_t, 0xC0, 2>("Int16 could not be read")); }
int64_t Reader::read_uint16() { return read_fixed<uint16_t, 0xC1, 2>("UInt16 could not be read"); }
int64_t Reader::read_int32() { return int32_t(read_fixed<uint32_t, 0xC2, 4>("Int32 could not be read")); }
int64_t Reader::read_uint32() { return read_fixed<uint32_t, 0xC3, 4>("UInt32 could not be read"); }
int64_t Reader::read_int64() { return int64_t(read_fixed<uint64_t, 0xC4, 8>("Int64 could not be read")); }
// Unlike the others, this returns uint64_t, because its values can exceed INT64_MAX.
uint64_t Reader::read_uint64() { return read_fixed<uint64_t, 0xC5, 8>("UInt64 could not be read"); }

// The payload bits are reinterpreted as an IEEE float via memcpy.
float Reader::read_single() {
    const uint32_t bits = read_fixed<uint32_t, 0xC6, 4>("Single could not be read");
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double Reader::read_double() {
    const uint64_t bits = read_fixed<uint64_t, 0xC7, 8>("Double could not be read");
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Accepts either width. For example, 0xC1 0x34 0x12 gives 0x1234 = 4660.
int64_t Reader::read_uint16_or_32() {
    constexpr const char *message = "UInt16/UInt32 could not be read";
    ensure_buffer(3);
    const uint8_t first = peek_byte();
    if (first == 0xC1) {
        if (available_in_window() < 3) throw ZarnError(message);
        const int64_t value = load_u16le(at() + 1);
        local_ += 3;
        return value;
    }
    if (first == 0xC3) {
        ensure_buffer(5);
        if (available_in_window() < 5) throw ZarnError(message);
        const int64_t value = load_u32le(at() + 1);
        local_ += 5;
        return value;
    }
    throw ZarnError(message);
}

// ---------------------------------------------------------------- arrays

template <int Width, typename Decode>
void Reader::read_array_segments(uint8_t tag, Decode &&decode) {
    // A collection is the tag, a TinyUInt segment count, and for each segment an Int32 byte length
    // followed by the bytes.
    ensure_buffer(1);
    if (peek_byte() != tag) throw ZarnError("Collection could not be read");
    local_ += 1;
    const int64_t segments = read_tiny_uint();
    for (int64_t s = 0; s < segments; ++s) {
        const int64_t length = read_int32();
        if (length < Width) continue;  // no whole element; nothing is consumed
        // Only whole elements are consumed. For example, a length of 10 with Width 4 gives 2
        // elements and consumes 8 bytes.
        const int64_t count = length / Width;
        const int64_t bytes = count * Width;
        // Checking against remaining() first avoids loading a window larger than the file holds.
        int64_t whole_available = remaining() / Width;
        if (count <= whole_available) {
            ensure_buffer(bytes);
            // A file cut short since it was opened loads less than its size
            // promised: the window decides.
            whole_available = available_in_window() / Width;
        }
        // decode receives a null pointer and the number of whole elements available, and decides
        // how the shortage fails.
        if (count > whole_available) {
            decode(nullptr, whole_available);  // reports the short element
            continue;
        }
        decode(at(), count);
        local_ += bytes;
    }
}

// Each element is sign-extended to int64_t. A short segment throws without moving the cursor past
// the elements.
std::vector<int64_t> Reader::read_int32_array() {
    std::vector<int64_t> out;
    read_array_segments<4>(0xE2, [&](const uint8_t *p, int64_t count) {
        if (!p) throw ZarnError("Collection could not be read");
        out.reserve(out.size() + size_t(count));
        for (int64_t i = 0; i < count; ++i) out.push_back(int32_t(load_u32le(p + 4 * i)));
    });
    return out;
}

std::vector<int64_t> Reader::read_int64_array() {
    std::vector<int64_t> out;
    read_array_segments<8>(0xE4, [&](const uint8_t *p, int64_t count) {
        if (!p) throw ZarnError("Collection could not be read");
        out.reserve(out.size() + size_t(count));
        for (int64_t i = 0; i < count; ++i) out.push_back(int64_t(load_u64le(p + 8 * i)));
    });
    return out;
}

// Elements are widened to double. A short segment moves the cursor past the whole elements plus
// one more before throwing ShortRawArray.
std::vector<double> Reader::read_single_array() {
    std::vector<double> out;
    read_array_segments<4>(0xE6, [&](const uint8_t *p, int64_t count) {
        if (!p) {
            // The whole elements are consumed, then the short one, whose
            // unpacking fails.
            local_ = add_sat(local_, (count + 1) * 4);
            throw ShortRawArray("unpack requires a buffer of 4 bytes");
        }
        out.reserve(out.size() + size_t(count));
        for (int64_t i = 0; i < count; ++i) out.push_back(double(load_f32le(p + 4 * i)));
    });
    return out;
}

// Reads n raw little-endian float32 values, with no tag or length. For example, n = 3 needs 12
// bytes.
std::vector<double> Reader::read_float_array(int64_t n) {
    if (n <= 0) return {};
    // The byte count saturates at INT64_MAX instead of overflowing for a huge n.
    const int64_t bytes = n > INT64_MAX / 4 ? INT64_MAX : n * 4;
    if (remaining() >= bytes) ensure_buffer(bytes);
    // The window decides as well: a file cut short since it was opened loads
    // less than its size promised.
    if (remaining() < bytes || available_in_window() < bytes) {
        // Even on failure the cursor passes over the requested bytes before the error is thrown.
        skip_bytes(bytes);
        throw ShortRawArray("unpack requires a buffer of " + std::to_string(bytes) + " bytes");
    }
    const uint8_t *p = at();
    std::vector<double> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out[size_t(i)] = double(load_f32le(p + 4 * i));
    local_ += bytes;
    return out;
}

// ---------------------------------------------------------------- strings

bool is_valid_utf8(const uint8_t *s, size_t n) {
    // Validates UTF-8 strictly. The lead bytes C0, C1 and F5 to FF are refused, and the bounds on
    // the second byte exclude overlong forms, surrogates and code points above U+10FFFF.
    size_t i = 0;
    while (i < n) {
        const uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            // After ED the second byte must be at most 0x9F. For example, ED A0 80 is refused.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            // After F4 the second byte must be at most 0x8F, which caps the value at U+10FFFF.
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid.
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::string Reader::read_string() {
    ensure_buffer(6);
    const uint8_t first = peek_byte();
    const int64_t start = local_;
    int64_t length = 0;
    // Headers 0x40 to 0x7F carry an ASCII length of 0 to 63 in their low six bits.
    if ((first & 0xC0) == 0x40) {
        length = first & 0x3F;
        local_ += 1;
    } else if ((first & 0xF0) == 0xA0) {
        const bool complete = available_in_window() >= 2;
        const uint8_t second = complete ? at()[1] : 0;
        local_ += 2;
        if (!complete) throw OutOfRange();
        length = int64_t(first & 0x07) << 8 | second;
    } else if ((first & 0xF0) == 0xB0) {
        // Headers 0xB0 to 0xBF are refused as strings.
        throw ZarnError(kStringError);
    } else if ((first & 0xCA) == 0xC8) {
        // These headers carry a 16-bit little-endian length. For example, 0xC9 0x10 0x00 is a
        // UTF-8 string of 16 bytes.
        if (available_in_window() < 3) throw ZarnError(kStringError);
        length = load_u16le(at() + 1);
        local_ += 3;
    } else if ((first & 0xCA) == 0xCA) {
        // These headers carry a 32-bit little-endian length. Bit 0x01 then selects UTF-8 as for
        // the 16-bit form, and bit 0x04 makes the header invalid.
        if (available_in_window() < 5) throw ZarnError(kStringError);
        length = load_u32le(at() + 1);
        local_ += 5;
    }

    bool utf8;
    // For the 0xA0 form the length has 11 bits and bit 0x08 selects UTF-8. For example, 0xA9 0x10
    // gives a UTF-8 string of 272 bytes.
    if ((first & 0xC0) == 0x40) {
        utf8 = false;
    } else if ((first & 0xF0) == 0xA0) {
        utf8 = (first & 0x08) != 0;
    } else if ((first & 0x05) == 0) {
        utf8 = false;
    } else if ((first & 0x05) == 1) {
        utf8 = true;
    } else {
        throw ZarnError(kStringError);
    }

    // An empty string returns before the remaining-data check and before any text is taken.
    if (length == 0) return {};
    // Text cut short by the end of the data is refused before it is taken,
    // with the position back on the tag.
    if (remaining() < length) {
        local_ = start;
        throw ZarnError(kStringError);
    }
    Bytes text = get_bytes(length);
    const uint8_t *p = text.data();
    const size_t n = text.size();
    // The text is checked as UTF-8 or as 7-bit ASCII, and the error carries the raw bytes.
    if (utf8) {
        if (!is_valid_utf8(p, n)) throw TextDecodeError("utf-8", std::string(p, p + n));
    } else {
        for (size_t i = 0; i < n; ++i)
            if (p[i] >= 0x80) throw TextDecodeError("ascii", std::string(p, p + n));
    }
    return std::string(p, p + n);
}

DateTimeFields Reader::read_datetime() {
    ensure_buffer(9);
    const uint8_t first = peek_byte();
    // A DateTime is tag 0xD3 followed by an 8-byte little-endian tick count, which
    // datetime_from_ticks converts.
    if (first != 0xD3 || available_in_window() < 9) throw ZarnError("DateTime could not be read");
    const uint64_t value = load_u64le(at() + 1);
    local_ += 9;
    return datetime_from_ticks(value);
}

// ---------------------------------------------------------------- skipping

void Reader::skip_object() {
    ensure_buffer(1);
    const uint8_t first = peek_byte();
    // Tags 0xE0 to 0xE7 are collections, and 0xE8 to 0xFF are unknown.
    if ((first & 0xE0) == 0xE0) {
        if (first > 0xE7) throw ZarnError(kUnknownDataType);
        skip_collection();
    } else if ((first & 0x80) == 0) {
        // Tiny uints and booleans are one byte. Short strings from 0x40 to 0x7F are also passed
        // over with their low six bits of text, without any encoding check.
        local_ += 1;
        if ((first & 0xC0) != 0) local_ = add_sat(local_, first & 0x3F);
    } else if ((first & 0xC0) == 0x80) {
        // 0x80 to 0x8F are symbols and 0x90 to 0x9F are MiniUInts, each read in full so that a bad
        // or short value fails.
        if ((first & 0xE0) == 0x80) {
            if ((first & 0xF0) == 0x80) {
                read_zarn_symbol();
            } else {
                read_mini_uint();
            }
        } else if ((first & 0xF0) == 0xA0) {
            read_string();
        } else {
            throw ZarnError(kUnknownDataType);
        }
    } else if ((first & 0xF0) == 0xC0) {
        // 0xC0 to 0xC7 are fixed-width numbers, read to check their tag and length.
        switch (first) {
            case 0xC0:
                read_int16();
                break;
            case 0xC1:
                read_uint16();
                break;
            case 0xC2:
                read_int32();
                break;
            case 0xC3:
                read_uint32();
                break;
            case 0xC4:
                read_int64();
                break;
            case 0xC5:
                read_uint64();
                break;
            case 0xC6:
                read_single();
                break;
            case 0xC7:
                read_double();
                break;
            // 0xC8 to 0xCF are strings with 16- or 32-bit lengths.
            default:
                read_string();
                break;
        }
    } else if (first == 0xD3) {
        read_datetime();
    } else {
        throw ZarnError(kUnknownDataType);
    }
}

// Passes over a collection's tag, its TinyUInt segment count, and each segment's Int32 length
// followed by that many bytes.
void Reader::skip_collection() {
    local_ = add_sat(local_, 1);
    const int64_t segments = read_tiny_uint();
    for (int64_t s = 0; s < segments; ++s) {
        const int64_t length = read_int32();
        // The bytes are passed over without being loaded; a negative length
        // passes over nothing.
        if (length > 0) local_ = add_sat(local_, length);
    }
}

// ---------------------------------------------------------------- packed arrays

namespace {

template <typename Planes, int Width>
std::vector<int64_t> decode_packed(Bytes b, int64_t n) {
    if (n <= 0) return {};
    // b must hold n whole elements of Width bytes before Planes reads them. A non-positive n gives
    // an empty result without reading anything.
    if (n > int64_t(b.size()) / Width) throw OutOfRange();
    const Planes values{b.data(), size_t(n)};
    std::vector<int64_t> out(static_cast<size_t>(n));
    for (size_t i = 0; i < out.size(); ++i) out[i] = values[i];
    return out;
}

}  // namespace

std::vector<int64_t> decode_packed_int32(Bytes b, int64_t n) { return decode_packed<Planes32, 4>(b, n); }
std::vector<int64_t> decode_packed_int64(Bytes b, int64_t n) { return decode_packed<Planes64, 8>(b, n); }

// Maps a stored value back to its integer, and is the inverse of int_to_compression_ready. For
// example, 0 maps to 0, 1 to 1, 2 to -1, 3 to 2, 4 to -2, -2 to 2147483647 and -1 to -2147483648.
i128 compression_ready_to_int(i128 c) {
    const bool even = (c & 1) == 0;
    if (c >= 0) return even ? -(c / 2) : (c + 1) / 2;
    return even ? c / 2 + 2147483648 : -((c + 1) / 2) - 2147483648;
}

i128 int_to_compression_ready(i128 x) {
    // Small integers get small values: 1 maps to 1, -1 to 2 and 2 to 3. Values beyond ±1073741823
    // map to negative values, for example 2147483647 to -2 and -2147483648 to -1.
    if (x > 1073741823) return 2 * x - 4294967296;
    if (x > 0) return 2 * x - 1;
    if (x >= -1073741823) return -2 * x;
    return -2 * x - 1 - 4294967296;
}

}  // namespace zarn
