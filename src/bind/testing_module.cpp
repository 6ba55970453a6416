// zarn_data_access._internal._testing: small hooks for the test suite that
// reach the C++ core from a module other than the one that made an object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "analysis/qual.hpp"
#include "blocks/blocks.hpp"
#include "format/interrupt.hpp"
#include "format/zstd.hpp"
#include "index_objects.hpp"
#include "io/reader.hpp"
#include "reader_object.hpp"
#include "records/index.hpp"
#include "support.hpp"
#include "values.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A file read through its descriptor, with no Python file object.
class DescriptorSource final : public zarn::ByteSource {
public:
    explicit DescriptorSource(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
    }
    ~DescriptorSource() override { ::close(fd_); }
    DescriptorSource(const DescriptorSource &) = delete;
    DescriptorSource &operator=(const DescriptorSource &) = delete;

    int64_t size() const {
        struct stat st;
        if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
        return int64_t(st.st_size);
    }
    void seek(int64_t position) override {
        if (::lseek(fd_, off_t(position), SEEK_SET) < 0)
            throw std::system_error(errno, std::generic_category(), "lseek");
    }
    size_t read(uint8_t *out, size_t size) override {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd_, out + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
            if (n == 0) break;
            done += size_t(n);
        }
        return done;
    }

private:
    int fd_;
};

// What opening a file and its qualitative analyses reads, parsed by the core
// alone into native records: the header with the measurement index, each
// measurement's function index, and each qualitative function's spectrum
// index block with every spectrum description. Per measurement, the spectrum
// count of each qualitative function.
std::vector<std::vector<int64_t>> parse_records(const std::string &path) {
    auto source = std::make_unique<DescriptorSource>(path);
    const int64_t size = source->size();
    zarn::Reader reader(std::move(source), size);
    zarn::JumpTable table;
    zarn::read_jump_table(reader, table);
    std::vector<std::vector<int64_t>> counts;
    for (const zarn::MeasurementIndex &measurement : table.measurement_index_list) {
        std::vector<std::pair<int64_t, zarn::FunctionDescription>> functions;
        zarn::read_function_index_block(reader, measurement.position, [&](int64_t position) {
            functions.emplace_back(position, zarn::FunctionDescription{});
            zarn::read_function_description(reader, functions.back().second);
        });
        counts.emplace_back();
        for (const auto &[position, description] : functions) {
            if (!description.is_qual.value_or(false)) continue;
            zarn::SpectrumIndexHead head = zarn::read_spectrum_index_head(reader, position);
            zarn::DecompressedSegment segment(reader, zarn::Reader::SegmentContent::Records);
            std::vector<zarn::InternalSpectrumDescription> spectra;
            std::vector<std::pair<int64_t, int64_t>> positions;
            spectra.reserve(size_t(std::min<int64_t>(head.count, int64_t(head.offsets.size()))));
            positions.reserve(spectra.capacity());
            for (int64_t i = 0; i < head.count; ++i) {
                positions.emplace_back(zarn::stored_offset(head.offsets, head.origin, i), 0);
                spectra.emplace_back().index = i;
                zarn::read_internal_spectrum_description(reader, spectra.back());
            }
            if (head.has_profile)
                for (int64_t i = 0; i < head.count; ++i)
                    positions[size_t(i)].second = zarn::stored_offset(head.profile_offsets, head.origin, i);
            segment.close();
            reader.confirm_zarn_symbol(zarn::Symbol::END_OF_SPECTRUM_INDEX_BLOCK);
            counts.back().push_back(int64_t(spectra.size()));
        }
    }
    return counts;
}

// signal_after_checks: the newest request (an older one's thread ends
// unsent), when its signal was sent (-1: not yet) and the core's
// interruption checks made just before it went out.
std::atomic<unsigned long long> signal_generation{0};
std::atomic<double> signal_sent{-1.0};
std::atomic<unsigned long long> signal_sent_checks{0};

}  // namespace

ZARN_MODULE(_testing, m) {
    zarn::py::require_value_types();
    // A KxmFileReader made by _reader, taken here as the same C++ object.
    m.def("reader_read_tiny_uint_at", [](zarn::Reader &reader, int64_t position) {
        reader.set_buffer(position);
        return reader.read_tiny_uint();
    });
    m.def(
        "set_streamed_content",
        [](size_t size) {
            const size_t before = zarn::streamed_content();
            zarn::set_streamed_content(size);
            return before;
        },
        "size"_a, "Sets the content size above which data segments are streamed; returns the one before.");
    // Whether a thread holds the reader's lock: one is inside a call on the file.
    m.def("reader_lock_held", [](zarn::Reader &reader) { return zarn::py::source_of(reader).lock.held(); });
    // The bytes at `indices`, read in turn through one column of `length`
    // bytes from `begin` of the content of the data segment at `position`
    // (its kind symbol first), streamed whatever its size.
    m.def("read_streamed_column",
          [](zarn::Reader &reader, int64_t position, size_t begin, size_t length, std::vector<size_t> indices) {
              reader.set_buffer(position);
              reader.read_zarn_symbol();
              const size_t before = zarn::streamed_content();
              zarn::set_streamed_content(0);
              std::optional<zarn::OwnedSegment> segment;
              try {
                  segment.emplace(reader);
              } catch (...) {
                  zarn::set_streamed_content(before);
                  throw;
              }
              zarn::set_streamed_content(before);
              zarn::SegmentColumn column(*segment, begin, length);
              std::vector<int> bytes;
              for (const size_t j : indices) bytes.push_back(column.at(j));
              segment->close();
              return bytes;
          });
    m.def("reader_address", [](zarn::Reader &reader) { return reinterpret_cast<uintptr_t>(&reader); });
    // The reads through the stream's own methods and the GIL takes of the
    // reader's source so far.
    m.def("stream_counts", [](zarn::Reader &reader) {
        const auto &source = static_cast<const zarn::py::StreamSource &>(reader.source());
        return std::make_pair(source.stream_reads, source.gil_takes);
    });

    // Whether `f` is a bound function that enters the package first.
    m.def("call_guarded", [](nb::handle f) { return zarn::py::call_guarded(f.ptr()); });
    // Whether this thread holds a reader lock (caller code, run without
    // one, asks).
    m.def("holds_reader_lock", [] { return !zarn::py::held_reader_locks().empty(); });
    // Makes the next allocation of the collector's pauses ("pause": a
    // thread's pause; "drop": room for drops put off under a reader lock)
    // fail as out of memory.
    m.def("fail_next_allocation", [](const std::string &kind) {
        if (kind != "pause" && kind != "drop") throw nb::value_error("kind is 'pause' or 'drop'");
        zarn::py::fail_next_allocation(kind == "pause" ? 0 : 1);
    });
    // The threads waiting for the reader's lock now.
    m.def("reader_lock_waiting", [](zarn::Reader &reader) { return zarn::py::source_of(reader).lock.waiting(); });
    // The core's interruption checks so far, on every thread; and a signal
    // sent to the process once `count` more have been made (unless
    // cancel_signal() comes first, or `timeout` seconds pass), from a native
    // thread that needs no GIL: long work interrupted on its progress, not
    // on the clock. signal_sent_at(): when it was sent, in time.monotonic()'s
    // seconds (None before).
    m.def("interruption_checks", &zarn::interruption_checks);
    m.def(
        "signal_after_checks",
        [](unsigned long long count, int signum, double timeout) {
            const unsigned long long target = zarn::interruption_checks() + count;
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
            const unsigned long long generation = ++signal_generation;
            signal_sent.store(-1.0);
            std::thread([target, signum, end, generation] {
                while (zarn::interruption_checks() < target) {
                    if (signal_generation.load() != generation || std::chrono::steady_clock::now() > end) return;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                if (signal_generation.load() != generation) return;
                // Read before the signal goes out: were this thread held off
                // after the kill, a later read would count checks that could
                // have answered the signal as made before it.
                signal_sent_checks.store(zarn::interruption_checks());
                signal_sent.store(
                    std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
                ::kill(::getpid(), signum);
            }).detach();
        },
        "count"_a, "signum"_a, "timeout"_a = 60.0);
    m.def("cancel_signal", [] { ++signal_generation; });
    m.def("signal_sent_at", []() -> nb::object {
        const double at = signal_sent.load();
        return at < 0 ? nb::none() : nb::float_(at);
    });
    // The core's interruption checks made, on every thread, as the signal
    // went out (None before).
    m.def("signal_sent_checks",
          []() -> nb::object { return signal_sent.load() < 0 ? nb::none() : nb::int_(signal_sent_checks.load()); });
    // A call that keeps the GIL while blocked and answers no signal: it
    // sleeps `seconds` with the GIL held, in a sleep that no signal ends.
    // With `checks`, it first makes that many of the core's interruption
    // checks and waits (blocked too, at most `seconds`) for the signal that
    // signal_after_checks sends on them, so that the whole sleep follows the
    // signal. A handler's exception raised at one of those checks (the core
    // answers signals there) is raised after the sleep: the call still
    // keeps the GIL throughout, and no exception leaves it earlier.
    m.def(
        "hold_gil",
        [](double seconds, unsigned long long checks) {
            using Clock = std::chrono::steady_clock;
            const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            std::exception_ptr answered;
            const unsigned long long target = zarn::interruption_checks() + checks;
            while (zarn::interruption_checks() < target) {
                try {
                    zarn::interruption_point();
                } catch (nb::python_error &) {
                    if (!answered) answered = std::current_exception();
                }
            }
            if (checks) {
                const Clock::time_point until = Clock::now() + span;
                while (signal_sent.load() < 0 && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::this_thread::sleep_for(span);
            if (answered) std::rethrow_exception(answered);
        },
        "seconds"_a, "checks"_a = 0);

    // The record objects of _description and _index, reached as C++ objects
    // the way the analyses reach them.
    using namespace zarn::py;
    // SpectrumIndex records made from C++, one per offset, from the
    // descriptions at the reader's place.
    m.def("make_spectrum_indices", [](nb::handle reader_object, int64_t origin, std::vector<int64_t> offsets) {
        zarn::Reader &reader = reader_of(reader_object);
        const CollectorPaused paused;
        nb::list list;
        for (size_t i = 0; i < offsets.size(); ++i) {
            int64_t position;
            if (__builtin_add_overflow(origin, offsets[i], &position))
                throw zarn::ZarnError("Spectrum offset lies outside the file");
            list.append(make_spectrum_index(reader_object, reader, position, int64_t(i)));
        }
        return list;
    });
    // What C++ sees of a SpectrumIndex and its description.
    m.def("spectrum_index_view", [](nb::handle entry) -> nb::object {
        SpectrumIndexObject *index = as<SpectrumIndexObject>(entry);
        InternalSpectrumDescriptionObject *d = spectrum_description_of(entry);
        if (!index || !d) return nb::none();
        const zarn::InternalSpectrumDescription &r = d->rec();
        return nb::make_tuple(index->position, index->profile_position, r.index, opt_float(r.retention_time),
                              r.has_total_ion_base_peak, float_or_zero(r.current_total_ion),
                              or_none(d->acquisition_condition));
    });
    m.def("spectrum_supplemental_contains", [](nb::handle description, std::string key) {
        auto *d = as<InternalSpectrumDescriptionObject>(description);
        if (!d) throw nb::type_error("an InternalSpectrumDescription is expected");
        return supplemental_contains(*d, key);
    });
    // The MS level of a condition's linked core condition, through the core
    // records only.
    m.def("linked_core_ms_level", [](nb::handle condition) -> nb::object {
        auto &c = nb::cast<InternalAcquisitionConditionObject &>(condition);
        const auto &core = c.rec().internal_acquisition_core_condition;
        return core ? opt_int(core->ms_level) : nb::none();
    });
    m.def("function_is_qual", [](nb::handle function_index) -> nb::object {
        FunctionIndexObject *index = as<FunctionIndexObject>(function_index);
        if (!index || !index->description()) return nb::none();
        return opt_bool(index->description()->rec().is_qual);
    });

    // What the collector does to an object of a cycle it frees: its class's
    // clear, as the collector calls it.
    m.def("collector_clear", [](nb::handle object) {
        inquiry clear = Py_TYPE(object.ptr())->tp_clear;
        if (!clear) throw nb::type_error("the object's class has no clear");
        if (clear(object.ptr()) != 0) throw nb::python_error();
    });

    // n new SpectrumPoint objects made the way the decoders make them: the
    // floor of any decoding that returns n points.
    m.def("make_spectrum_points", [](size_t n) {
        if (n > size_t(PY_SSIZE_T_MAX)) throw std::bad_alloc();
        nb::list list = nb::steal<nb::list>(PyList_New(Py_ssize_t(n)));
        if (!list.is_valid()) throw nb::python_error();
        for (size_t i = 0; i < n; ++i) {
            nb::object point = zarn::py::make_value(
                zarn::py::SpectrumPoint{zarn::py::Num::of_float(double(i)), zarn::py::Num::of_float(1.0)});
            PyList_SET_ITEM(list.ptr(), Py_ssize_t(i), point.release().ptr());
        }
        return list;
    });
    // The range-limited MS read over native ranges, as C++ callers run it:
    // per range its collected (x, intensity) pairs and its passed flag.
    m.def("read_spectrum_for_native_ranges",
          [](zarn::Reader &reader, const std::vector<std::pair<double, double>> &bounds) {
              std::vector<zarn::XicRange> ranges(bounds.size());
              std::vector<zarn::XicRange *> order;
              for (size_t i = 0; i < bounds.size(); ++i) {
                  ranges[i].min = zarn::Number::real(bounds[i].first);
                  ranges[i].max = zarn::Number::real(bounds[i].second);
                  order.push_back(&ranges[i]);
              }
              zarn::XicSink sink(order);
              zarn::read_spectrum_for_multiple_xic(reader, sink);
              nb::list out;
              for (const zarn::XicRange &range : ranges) {
                  nb::list points;
                  for (const zarn::Point &p : range.spectrum_point)
                      points.append(nb::make_tuple(p.x, p.intensity.to_double()));
                  out.append(nb::make_tuple(points, range.is_break_to_read));
              }
              return out;
          });

    // The floor of opening: the records parsed natively, no Python object
    // made per record (see parse_records). The description module teaches
    // the core which stored enumeration values are members. Imported last,
    // once the module holds its functions: a test refuses this import to
    // see a module whose initialiser failed after registering.
    nb::module_::import_("zarn_data_access._internal._description");
    m.def("parse_records", &parse_records);
    zarn::py::guard_package_calls();
}
