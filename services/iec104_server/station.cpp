/*
 * Builds an IEC 60870-5-104 controlled station from a mapping table and turns each ASDU received
 * from a master into replies, store writes and events. Once build has checked, sorted and indexed
 * the points, the rest of the code refers to a point by its position in points_, which by_address_
 * yields for an address. handle sorts out the request and passes it to interrogation or command,
 * which append to the caller's reply list. refresh and command also produce station events, which
 * event_queue packs into ASDUs. Values leaving the station pass through value_of, whose quality
 * depends on the refreshed and last_ok marks that refresh and command keep.
 */
#include "station.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace ns = north::service;

namespace north::iec104
{

namespace
{

std::uint64_t address_key(std::uint16_t ca, std::uint32_t ioa)
{
    // The common address sits above the 24 bits of the object address, so address 1 with object
    // 100 gives 16777216 + 100 = 16777316. An ioa wider than 24 bits would run into the common
    // address; build checks max_ioa before it uses the key.
    return std::uint64_t{ca} << 24 | ioa;
}

// Which data types each kind of element carries. A text carries none; a
// real carries the measured values only (a bit, a state or a counter of a
// fraction means nothing); a double point needs more than a BIT's two
// states. A bit range takes bits of an integer, so never of a real.
const char *refusal(element_kind kind, const ns::data_type &type, bool bit_range)
{
    if (type.kind == ns::type_kind::text)
        return "a STRING carries no information element";
    if (type.kind == ns::type_kind::real) {
        if (bit_range)
            return "a bit range takes bits of an integer, not of a FLOAT or DOUBLE";
        if (kind != element_kind::normalized && kind != element_kind::scaled &&
            kind != element_kind::short_float)
            return "a FLOAT or DOUBLE carries measured values only (typeId 9, 11, 13, 34 to 36)";
    }
    if (kind == element_kind::double_pt && type.kind == ns::type_kind::bit && !bit_range)
        return "a BIT cannot carry the four states of a double point";
    // Null means accepted; any other result is the text build logs as the reason. A bit range
    // passes here for single and double points, and build then checks its width.
    return nullptr;
}

// Limits the value and ORs the flag into quality, leaving flags set earlier in place. A step
// position of 100 with bounds -64 and 63 becomes 63 with the flag set.
std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high, std::uint8_t &quality,
                   std::uint8_t flag)
{
    if (value < low || value > high) {
        quality |= flag;
        return value < low ? low : high;
    }
    return value;
}

// A real rounded to the nearest integer of [low, high]; beyond it the
// nearest bound with `flag`, NaN 0 and invalid.
std::int64_t clamp_real(double value, std::int64_t low, std::int64_t high, std::uint8_t &quality,
                        std::uint8_t flag)
{
    // NaN compares false with both bounds, so without this test it would reach the cast below,
    // which is undefined for NaN.
    if (std::isnan(value)) {
        quality |= quality_iv;
        return 0;
    }
    // Rounding comes before the range test: with a high bound of 32767, 32767.4 is taken as 32767
    // without a flag, while 32767.6 rounds to 32768 and is flagged.
    const double rounded = std::nearbyint(value);
    if (rounded < static_cast<double>(low) || rounded > static_cast<double>(high)) {
        quality |= flag;
        return rounded < static_cast<double>(low) ? low : high;
    }
    return static_cast<std::int64_t>(rounded);
}

// The mask is right-aligned: bits 4 to 7 give a width of 4 and the mask 0xF, which callers combine
// with a shift by start_bit. Both ends are inclusive.
std::uint64_t range_mask(const station_point &p)
{
    const int width = p.end_bit - p.start_bit + 1;
    // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
    return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

bool is_interrogation_cause(std::uint8_t cause)
{
    // Commands, clock synchronisation and test are held to these two causes as well; only a read
    // uses another one.
    return cause == cot_activation || cause == cot_deactivation;
}

// The octet of an object's element that holds the S/E bit (7.2.6.15 to
// .17 and .39: the qualifier, the element's last octet); bitstring
// commands have none.
bool has_select_bit(const type_info &type)
{
    return type.monitor != M_BO_NA_1;
}

} // namespace

// The new event is stored in either case. At the limit the oldest one makes room for it, and false
// tells the caller that an event was lost.
bool event_queue::push(const station_event &event)
{
    bool kept_all = true;
    if (events_.size() >= limit_) {
        events_.pop_front();
        kept_all = false;
    }
    events_.push_back(event);
    return kept_all;
}

// Needs a queue that is not empty, since the front is read without a test. Events leave strictly
// in order: types A, A, B, A with equal cause and address make three ASDUs, because a run ends at
// the first event that differs.
std::vector<std::uint8_t> event_queue::take_asdu()
{
    // A copy, because the front element is popped in the loop while its type, cause and address
    // are still compared.
    const station_event first = events_.front();
    asdu_builder b(first.type, first.cause, first.common_address);
    while (!events_.empty() && b.fits()) {
        const station_event &e = events_.front();
        if (e.type != first.type || e.cause != first.cause ||
            e.common_address != first.common_address)
            break;
        b.add(e.ioa, e.element);
        events_.pop_front();
    }
    return b.bytes();
}

// Builds a reply from the request itself: the type, object addresses and elements go back as
// received, and only the cause octet changes. The input must hold at least three bytes.
std::vector<std::uint8_t> mirror(const std::uint8_t *asdu, std::size_t size, std::uint8_t cause,
                                 bool negative)
{
    std::vector<std::uint8_t> out(asdu, asdu + size);
    out[2] = static_cast<std::uint8_t>(cause | (negative ? cot_negative : 0));
    return out;
}

// Takes over the table. A point that fails a check is logged and skipped while the others are
// still served; null comes back only when none is left, and the table is then freed with the
// unused station.
std::unique_ptr<station> station::build(std::unique_ptr<ns::point_table> table,
                                        const station_settings &settings, const char *name)
{
    std::unique_ptr<station> s(new station());
    s->settings_ = settings;
    for (auto &owned : table->points) {
        ns::table_point *tp = owned.get();
        const auto *args = static_cast<const iec_server_args *>(tp->entry.args);
        const type_info *type = type_of(static_cast<std::uint8_t>(args->typeId));
        const ns::data_type *dt = ns::data_type_of(tp->entry.northDataType);
        station_point p;
        p.point = tp;
        p.type = type;
        p.common_address = static_cast<std::uint16_t>(args->asduAddr);
        p.ioa = static_cast<std::uint32_t>(args->startIOA);
        // From here on only bit_range is consulted; start_bit and end_bit are filled for every
        // point but mean something only when it is set.
        p.bit_range = args->transformType == 3;
        p.start_bit = args->startBit;
        p.end_bit = args->endBit;
        std::string why;
        // The lookup above narrowed typeId to eight bits, where 257 becomes 1, so the full number
        // is tested here too. This branch must stay first, as the later ones dereference type.
        if (type == nullptr || args->typeId < 0 || args->typeId > 255 ||
            type->kind == element_kind::command || type->kind == element_kind::system) {
            why = "its typeId " + std::to_string(args->typeId) +
                  " is no monitor type the station serves (1 to 15 odd, 30 to 37)";
        } else if (dt == nullptr) {
            why = "its northDataType has no row";
        } else if (const char *r = refusal(type->kind, *dt, p.bit_range)) {
            // The result of refusal needs both type and dt, which the two branches before have
            // shown to be non-null.
            why = r;
        } else if (p.bit_range &&
                   (p.start_bit < 0 || p.end_bit < p.start_bit || p.end_bit >= dt->bits)) {
            // Both ends count, so a 16-bit type allows bits 0 to 15. Later shifts and range_mask
            // rely on this check for a width of at least one and a start bit inside the value.
            why = "its bits " + std::to_string(p.start_bit) + " to " + std::to_string(p.end_bit) +
                  " are not a range of its " + std::to_string(dt->bits) + "-bit " + dt->name;
        } else if (p.bit_range && type->kind == element_kind::single && p.end_bit != p.start_bit) {
            why = "a single point takes one bit (startBit equal to endBit)";
        } else if (p.bit_range && type->kind == element_kind::double_pt &&
                   p.end_bit - p.start_bit > 1) {
            why = "a double point takes one or two bits";
        } else if (args->asduAddr < 1 || args->asduAddr >= broadcast_address) {
            why = "its asduAddr " + std::to_string(args->asduAddr) + " is not 1 to 65534";
        } else if (args->startIOA < 1 || static_cast<std::uint32_t>(args->startIOA) > max_ioa) {
            // Object address 0 is what requests addressed to the station as a whole carry, as
            // handle demands for interrogations, so no point may have it.
            why = "its startIOA " + std::to_string(args->startIOA) + " is not 1 to 16777215";
        } else if (auto taken = s->by_address_.find(address_key(p.common_address, p.ioa));
                   taken != s->by_address_.end()) {
            // The first point in table order keeps the address. The index found is still valid
            // here because points_ is sorted only after the loop.
            why = "its asduAddr " + std::to_string(p.common_address) + " and startIOA " +
                  std::to_string(p.ioa) + " are those of " +
                  s->points_[taken->second].point->describe();
        }
        if (!why.empty()) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "point %s left out: %s", tp->describe().c_str(),
                        why.c_str());
            continue;
        }
        // The size before the push is the position this point is about to get.
        s->by_address_.emplace(address_key(p.common_address, p.ioa), s->points_.size());
        // Each common address is kept once, in order of first appearance; broadcast interrogations
        // and the end of initialization walk this list.
        if (std::find(s->addresses_.begin(), s->addresses_.end(), p.common_address) ==
            s->addresses_.end())
            s->addresses_.push_back(p.common_address);
        s->points_.push_back(p);
    }
    if (s->points_.empty()) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: no point left to serve", name);
        return nullptr;
    }
    // Interrogated data go out by common address and type, so that each
    // ASDU carries as many objects as fit.
    std::stable_sort(
        s->points_.begin(), s->points_.end(), [](const station_point &a, const station_point &b) {
            // The untagged type is compared because interrogations send that form: points of type
            // 1 and type 30 both go out as type 1 and can share an ASDU. Equal points keep their
            // table order.
            return a.common_address != b.common_address ? a.common_address < b.common_address
                                                        : a.type->untagged < b.type->untagged;
        });
    // Sorting has moved the points, so the positions stored during the loop no longer hold and the
    // index is built again.
    s->by_address_.clear();
    for (std::size_t k = 0; k < s->points_.size(); ++k)
        s->by_address_.emplace(address_key(s->points_[k].common_address, s->points_[k].ioa), k);
    table->drop_records();
    // The points hold raw pointers to objects the table owns, so the station must keep the table
    // for as long as it lives.
    s->table_ = std::move(table);
    return s;
}

// Null when no point has the address. The result points into points_, and callers subtract
// points_.data() from it to get the position that fill and value_of take.
const station_point *station::find(std::uint16_t ca, std::uint32_t ioa) const
{
    const auto found = by_address_.find(address_key(ca, ioa));
    return found == by_address_.end() ? nullptr : &points_[found->second];
}

// Reads the stored value, cuts out the bit range if there is one, then fits it to the element's
// kind. Quality flags are only added along the way, so an invalid mark from a failed refresh
// survives a later overflow mark.
monitor_value station::value_of(std::size_t k) const
{
    const station_point &p = points_[k];
    const mapping_table_entry &e = p.point->entry;
    const ns::data_type &dt = *ns::data_type_of(e.northDataType);
    const ns::point_value pv = ns::read_point(e, settings_.cell);
    const bool real = dt.kind == ns::type_kind::real;
    // Until a first refresh has succeeded, and after one that failed, the stored value is still
    // given out but marked invalid.
    std::uint8_t q = !p.refreshed || !p.last_ok ? quality_iv : 0;
    if (ns::bcd_out_of_range(*p.point, settings_.cell))
        q |= quality_iv;
    std::int64_t i = pv.integer;
    // The shift is done unsigned so that a negative integer brings in no sign bits. Bits 4 to 7 of
    // 0xA5 give 0xA.
    if (p.bit_range)
        i = static_cast<std::int64_t>((static_cast<std::uint64_t>(i) >> p.start_bit) &
                                      range_mask(p));
    monitor_value v;
    switch (p.type->kind) {
    case element_kind::single: v.integer = real ? pv.real != 0 : i != 0; break;
    case element_kind::double_pt:
        if (i < 0 || i > 3)
            q |= quality_iv; // no state to show: indeterminate (0) and invalid
        else
            v.integer = i;
        break;
    case element_kind::step: v.integer = clamp(i, -64, 63, q, quality_ov); break;
    case element_kind::bitstring:
        // 32 bits: a signed or an unsigned 32-bit integer, its two's complement.
        if (i < INT32_MIN || i > static_cast<std::int64_t>(UINT32_MAX))
            q |= quality_ov;
        // Unlike the clamped kinds, an overflowing value keeps its low 32 bits: -1 becomes
        // 0xFFFFFFFF without a flag, and 2^32 + 5 becomes 5 with overflow set.
        v.integer = i & 0xFFFFFFFF;
        break;
    case element_kind::normalized:
        // 7.2.6.6: a fraction of 1 in 2^-15 steps; an integer is the count itself.
        v.integer = real ? clamp_real(pv.real * 32768.0, -32768, 32767, q, quality_ov)
                         : clamp(i, -32768, 32767, q, quality_ov);
        break;
    case element_kind::scaled:
        v.integer = real ? clamp_real(pv.real, -32768, 32767, q, quality_ov)
                         : clamp(i, -32768, 32767, q, quality_ov);
        break;
    case element_kind::short_float: {
        const double x = real ? pv.real : static_cast<double>(i);
        // Converting a finite double beyond float's range is undefined, so it is limited to the
        // largest float before any cast.
        if (std::isfinite(x) && std::fabs(x) > FLT_MAX) {
            q |= quality_ov;
            v.real = x < 0 ? -FLT_MAX : FLT_MAX;
        } else {
            v.real = static_cast<float>(x);
        }
        break;
    }
    case element_kind::counter: {
        // 7.2.6.9: a counter has no OV; beyond 32 bits is its carry.
        std::uint8_t carry = 0;
        v.integer = clamp(i, INT32_MIN, INT32_MAX, carry, bcr_cy);
        q |= carry;
        break;
    }
    // build leaves out points of these two kinds, so the labels only complete the switch.
    case element_kind::command:
    case element_kind::system: break;
    }
    v.quality = q;
    return v;
}

// The type is the caller's choice between the point's own and its untagged form. unix_ms is used
// only for a tagged type, which is why interrogations and reads can pass 0.
void station::fill(station_event &event, std::size_t k, std::uint8_t type, std::uint8_t cause,
                   std::int64_t unix_ms) const
{
    const station_point &p = points_[k];
    const type_info &t = *type_of(type);
    event.type = type;
    event.cause = cause;
    event.common_address = p.common_address;
    event.ioa = p.ioa;
    encode_element(t.kind, value_of(k), event.element);
    // The time tag follows the element directly, so the buffer must hold element_size plus the
    // tag's octets.
    if (t.time_tag)
        encode_cp56(cp56_from_unix_ms(unix_ms), event.element + t.element_size);
}

// Returns true only when the event has been filled. A change of quality is reported even if the
// refresh itself asks for no report, so a master learns of a failing point at once.
bool station::refresh(std::size_t k, std::int64_t now_ms, std::int64_t unix_ms,
                      station_event &event)
{
    station_point &p = points_[k];
    mapping_table_entry &e = p.point->entry;
    const int upload = e.measureUploadType;
    bool report = false;
    const int rc = ns::refresh_and_report(*p.point, p.refreshed, report, now_ms);
    // A result of 1 leaves last_ok as it was; 0 counts as success and anything else as failure.
    if (rc == 1)
        return false;
    p.last_ok = rc == 0;
    if (!p.refreshed || !ns::point_readable(e))
        return false;
    const std::uint8_t quality = value_of(k).quality;
    const bool quality_moved = quality != p.last_quality;
    if (!report && !quality_moved)
        return false;
    // Stored only when an event goes out, so a quality change that was not reported stays pending
    // for the next call.
    p.last_quality = quality;
    // A quality change overrides the periodic form. A periodic point of type 36 normally goes out
    // as type 13 with the periodic cause, but as type 36, time-tagged and spontaneous, when its
    // quality moves.
    const bool periodic = upload == NORTH_UPLOAD_PERIODIC && !quality_moved;
    fill(event, k, periodic ? p.type->untagged : p.type->id,
         periodic ? cot_periodic : cot_spontaneous, unix_ms);
    return true;
}

// One ASDU for each common address, with object address 0 because it concerns the whole station.
std::vector<std::vector<std::uint8_t>> station::end_of_initialization() const
{
    std::vector<std::vector<std::uint8_t>> out;
    for (const std::uint16_t ca : addresses_) {
        asdu_builder b(M_EI_NA_1, cot_initialized, ca);
        const std::uint8_t coi = 0; // 7.2.6.21: local power switch on
        b.add(0, &coi);
        out.push_back(b.bytes());
    }
    return out;
}

// Station interrogation (QOI 20) or general counter interrogation (RQT
// 5): ActCon, the points of each common address asked for, ActTerm. A
// group (QOI 21 to 36, RQT 1 to 4) is confirmed and terminated with no
// points: tables name no groups.
void station::interrogation(const asdu_header &h, const std::uint8_t *asdu, std::size_t size,
                            std::uint8_t element, bool counters,
                            std::vector<std::vector<std::uint8_t>> &replies) const
{
    const bool known = counters ? (element & qcc_rqt_mask) >= 1 && (element & qcc_rqt_mask) <= 5
                                : element >= qoi_station && element <= qoi_group_16;
    const bool whole = counters ? (element & qcc_rqt_mask) == qcc_general : element == qoi_station;
    const std::uint8_t data_cause = counters ? cot_counter_interrogated : cot_interrogated_station;
    std::vector<std::uint16_t> asked;
    if (h.common_address == broadcast_address)
        asked = addresses_;
    else
        asked.push_back(h.common_address);
    for (const std::uint16_t ca : asked) {
        std::vector<std::uint8_t> con = mirror(asdu, size, cot_activation_con, !known);
        // A broadcast request carries the broadcast address, so each confirmation is rewritten
        // with the address it answers for. The termination below gets the same treatment.
        put16(con.data() + 4, ca);
        replies.push_back(con);
        // An unknown qualifier ends with the negative confirmation: no data and no termination
        // follow.
        if (!known)
            continue;
        if (whole) {
            std::unique_ptr<asdu_builder> b;
            for (std::size_t k = 0; k < points_.size(); ++k) {
                const station_point &p = points_[k];
                // Counters go out only in a counter interrogation, and all other kinds only in a
                // station interrogation.
                if (p.common_address != ca || !ns::point_readable(p.point->entry) ||
                    (p.type->kind == element_kind::counter) != counters)
                    continue;
                // The first byte of an ASDU is its type. A new type or a full ASDU closes the
                // current one; the sort in build keeps points of one type together, so few are
                // left partly filled.
                if (b != nullptr && (b->bytes()[0] != p.type->untagged || !b->fits())) {
                    replies.push_back(b->bytes());
                    b.reset();
                }
                if (b == nullptr)
                    b = std::make_unique<asdu_builder>(p.type->untagged, data_cause, ca);
                station_event e;
                fill(e, k, p.type->untagged, data_cause, 0);
                b->add(p.ioa, e.element);
            }
            // The last ASDU is still open when the points run out.
            if (b != nullptr)
                replies.push_back(b->bytes());
        }
        std::vector<std::uint8_t> term = mirror(asdu, size, cot_activation_term, false);
        put16(term.data() + 4, ca);
        replies.push_back(term);
    }
}

// Checks run in a fixed order, and the first failure decides the cause of the negative reply:
// length, type, cause, common address, object address. Commands branch off after the type and make
// the remaining checks themselves. Replies and events are appended, never cleared.
void station::handle(const std::uint8_t *asdu, std::size_t size, master_state &master,
                     std::int64_t now_ms, std::int64_t unix_ms,
                     std::vector<std::vector<std::uint8_t>> &replies,
                     std::vector<station_event> &events)
{
    asdu_header h;
    std::vector<info_object> objects;
    if (decode_asdu(asdu, size, h, objects) != 0) {
        // Its objects do not add up to its length: answered as a type we
        // cannot read, rather than guessed at.
        replies.push_back(mirror(asdu, size, cot_unknown_type, true));
        return;
    }
    const type_info *type = type_of(h.type);
    // Monitor types and the end of initialization travel from station to master only, so they are
    // refused like unknown types.
    if (type == nullptr || (type->kind != element_kind::command &&
                            (type->kind != element_kind::system || type->id == M_EI_NA_1))) {
        replies.push_back(mirror(asdu, size, cot_unknown_type, true));
        return;
    }
    const bool known_ca =
        h.common_address == broadcast_address ||
        std::find(addresses_.begin(), addresses_.end(), h.common_address) != addresses_.end();
    if (type->kind == element_kind::command) {
        command(h, *type, asdu, size, objects, master, now_ms, unix_ms, replies, events);
        return;
    }
    const bool read = type->id == C_RD_NA_1;
    if (read ? h.cause != cot_request : !is_interrogation_cause(h.cause)) {
        replies.push_back(mirror(asdu, size, cot_unknown_cause, true));
        return;
    }
    // A read asks for one object of one station, so it cannot be broadcast although interrogations
    // can.
    if (!known_ca || (read && h.common_address == broadcast_address)) {
        replies.push_back(mirror(asdu, size, cot_unknown_common_address, true));
        return;
    }
    if (read) {
        const station_point *p = find(h.common_address, objects[0].ioa);
        if (p == nullptr || !ns::point_readable(p->point->entry)) {
            replies.push_back(mirror(asdu, size, cot_unknown_ioa, true));
            return;
        }
        // A read is answered with the data alone, cause 5: no ActCon.
        asdu_builder b(p->type->untagged, cot_request, p->common_address);
        station_event e;
        fill(e, static_cast<std::size_t>(p - points_.data()), p->type->untagged, cot_request, 0);
        b.add(p->ioa, e.element);
        replies.push_back(b.bytes());
        return;
    }
    // These requests concern the station, so exactly one object with address 0 is accepted, for a
    // deactivation as well.
    if (objects.size() != 1 || objects[0].ioa != 0) {
        replies.push_back(mirror(asdu, size, cot_unknown_ioa, true));
        return;
    }
    if (h.cause == cot_deactivation) {
        // Interrogations are answered whole at once: nothing is left to stop.
        replies.push_back(mirror(asdu, size, cot_deactivation_con, true));
        return;
    }
    switch (type->id) {
    case C_IC_NA_1: interrogation(h, asdu, size, objects[0].element[0], false, replies); return;
    case C_CI_NA_1: interrogation(h, asdu, size, objects[0].element[0], true, replies); return;
    default:
        // Clock synchronisation and test: confirmed with what came. The
        // station's time tags stay the gateway's own clock.
        replies.push_back(mirror(asdu, size, cot_activation_con, false));
        return;
    }
}

namespace
{

// The text a command writes into the point's store record, or -1 when the
// command's value is not one the point takes (the caller confirms
// negatively).
int command_text(const station_point &p, const type_info &type, const std::uint8_t *element,
                 std::int64_t step_now, std::string &text)
{
    // The cases below undo the conversions of value_of, so a value commanded by the master reads
    // back alike.
    const ns::data_type &dt = *ns::data_type_of(p.point->entry.northDataType);
    const bool real_point = dt.kind == ns::type_kind::real;
    std::int64_t integer = 0;
    double real = 0;
    bool is_real = false;
    switch (type.monitor) {
    case M_SP_NA_1: integer = element[0] & 0x01; break;
    case M_DP_NA_1:   // 7.2.6.16: DCS 1 off, 2 on; 0 and 3 are not permitted
    case M_ST_NA_1: { // 7.2.6.17: RCS 1 next step lower, 2 higher
        const int state = element[0] & 0x03;
        if (state == 0 || state == 3)
            return -1;
        // A double command stores its state, a step command moves from the present position: at 5,
        // state 2 gives 6. At 63 the same command gives 64 and is refused below.
        integer = type.monitor == M_DP_NA_1 ? state : step_now + (state == 2 ? 1 : -1);
        if (integer < -64 || integer > 63)
            return -1;
        break;
    }
    case M_ME_NA_1: {
        // The cast restores the sign: 0xC000 is -16384, stored as -0.5 in a real point and as
        // -16384 in an integer one.
        const auto nva = static_cast<std::int16_t>(get16(element));
        is_real = real_point;
        real = nva / 32768.0;
        integer = nva;
        break;
    }
    case M_ME_NB_1: {
        const auto sva = static_cast<std::int16_t>(get16(element));
        is_real = real_point;
        real = sva;
        integer = sva;
        break;
    }
    case M_ME_NC_1: {
        float f;
        const std::uint32_t bits = get32(element);
        std::memcpy(&f, &bits, sizeof f);
        is_real = real_point;
        real = f;
        if (!real_point) {
            // An integer point takes a whole number only.
            if (!std::isfinite(f) || std::fabs(f) > 9.0e18 || std::trunc(f) != f)
                return -1;
            // The 9.0e18 bound lies below 2^63, about 9.22e18, so this cast cannot overflow. 3.0
            // is taken as 3 and 2.5 has been refused.
            integer = static_cast<std::int64_t>(f);
        }
        break;
    }
    case M_BO_NA_1: integer = get32(element); break;
    default: return -1;
    }
    if (p.bit_range) {
        const std::uint64_t mask = range_mask(p);
        // A value too wide for the range is refused rather than cut, since cutting would store
        // something the master did not send.
        if (integer < 0 || static_cast<std::uint64_t>(integer) > mask)
            return -1;
        const auto old = static_cast<std::uint64_t>(ns::read_point(p.point->entry, 0).integer);
        // The neighbouring bits are kept: with 0xA5 stored and bits 4 to 7 commanded to 3, 0x05
        // remains and 0x30 is added, giving 0x35.
        integer = static_cast<std::int64_t>((old & ~(mask << p.start_bit)) |
                                            static_cast<std::uint64_t>(integer) << p.start_bit);
    }
    ns::point_value v;
    if (real_point) {
        v.form = ns::point_value::shape::real;
        v.real = is_real ? real : static_cast<double>(integer);
    } else {
        v.integer = integer;
    }
    return ns::value_text(dt, v, text);
}

// An ASDU as a select and its execute have it alike: cause, S/E bits and
// time tags cleared.
std::vector<std::uint8_t> selection_key(const std::uint8_t *asdu, std::size_t size,
                                        const type_info &type,
                                        const std::vector<info_object> &objects)
{
    std::vector<std::uint8_t> key(asdu, asdu + size);
    // Byte 3 is the second octet of the cause field, the originator address.
    key[2] = key[3] = 0;
    for (const auto &o : objects) {
        // The element pointers lead into the received ASDU, so their offset finds the same element
        // in the copy. The received bytes must therefore outlive the objects.
        const std::size_t at = static_cast<std::size_t>(o.element - asdu);
        if (has_select_bit(type))
            key[at + type.element_size - 1] &= static_cast<std::uint8_t>(~select_bit);
        if (type.time_tag)
            std::fill(key.begin() + static_cast<long>(at + type.element_size),
                      key.begin() + static_cast<long>(at + type.element_size + cp56_size), 0);
    }
    return key;
}

} // namespace

// Serves select, execute and deactivation. All objects are checked before anything is written, so
// one unfit object refuses the whole ASDU. An accepted execute answers with confirmation and
// termination, and its new values go out as events.
void station::command(const asdu_header &h, const type_info &type, const std::uint8_t *asdu,
                      std::size_t size, const std::vector<info_object> &objects,
                      master_state &master, std::int64_t now_ms, std::int64_t unix_ms,
                      std::vector<std::vector<std::uint8_t>> &replies,
                      std::vector<station_event> &events)
{
    if (!is_interrogation_cause(h.cause)) {
        replies.push_back(mirror(asdu, size, cot_unknown_cause, true));
        return;
    }
    // The broadcast address is not in the list, so a command to all stations is refused here.
    if (std::find(addresses_.begin(), addresses_.end(), h.common_address) == addresses_.end()) {
        replies.push_back(mirror(asdu, size, cot_unknown_common_address, true));
        return;
    }
    std::vector<std::size_t> targets;
    for (const auto &o : objects) {
        const station_point *p = find(h.common_address, o.ioa);
        // Comparing untagged types lets a command reach a point with or without a time tag: a
        // single command fits points of type 1 and of type 30.
        if (p == nullptr || p->type->untagged != type_of(type.monitor)->untagged) {
            replies.push_back(mirror(asdu, size, cot_unknown_ioa, true));
            return;
        }
        targets.push_back(static_cast<std::size_t>(p - points_.data()));
    }
    const std::vector<std::uint8_t> key = selection_key(asdu, size, type, objects);
    std::vector<std::uint32_t> ioas;
    for (const auto &o : objects)
        ioas.push_back(o.ioa);
    auto &selections = master.selections;
    // The values are left out of this match on purpose: an execute with another value still finds
    // the selection, and is then refused and uses it up.
    const auto selected = std::find_if(selections.begin(), selections.end(), [&](const auto &s) {
        return s.type == type.untagged && s.common_address == h.common_address && s.ioas == ioas;
    });
    if (h.cause == cot_deactivation) {
        const bool found = selected != selections.end();
        if (found)
            selections.erase(selected);
        // Positive only if there was a selection to cancel.
        replies.push_back(mirror(asdu, size, cot_deactivation_con, !found));
        return;
    }
    std::vector<std::string> texts(objects.size());
    bool refused = false;
    // Stops at the first refusal. The texts are only prepared here, and the store stays untouched
    // until all objects have passed.
    for (std::size_t k = 0; k < objects.size() && !refused; ++k) {
        const station_point &p = points_[targets[k]];
        refused =
            !ns::point_writable(p.point->entry) ||
            command_text(p, type, objects[k].element, value_of(targets[k]).integer, texts[k]) != 0;
    }
    const bool select =
        has_select_bit(type) && (objects[0].element[type.element_size - 1] & select_bit) != 0;
    if (select) {
        // A new select replaces the earlier one for the same objects, and a refused select removes
        // it without putting another in its place.
        if (selected != selections.end())
            selections.erase(selected);
        if (!refused)
            selections.push_back(
                {type.untagged, h.common_address, ioas, key, now_ms + settings_.select_timeout_ms});
        replies.push_back(mirror(asdu, size, cot_activation_con, refused));
        return;
    }
    if (selected != selections.end()) {
        // An execute after a select: the selected values, within the timeout.
        refused = refused || selected->asdu != key || now_ms > selected->deadline_ms;
        // One execute uses up the selection, whether it succeeds or not. The comparison has to
        // come first, since erasing invalidates the iterator. Without any selection the command is
        // executed directly.
        selections.erase(selected);
    }
    if (!refused) {
        std::vector<ns::point_write> writes;
        // The writes hold pointers into texts, which must not change before write_all returns.
        for (std::size_t k = 0; k < objects.size(); ++k)
            writes.push_back({&points_[targets[k]].point->entry, texts[k].c_str()});
        refused = ns::write_all(writes, settings_.write) != 0;
    }
    // Sent after the write, so the confirmation tells its actual outcome; a refused command gets
    // no termination.
    replies.push_back(mirror(asdu, size, cot_activation_con, refused));
    if (refused)
        return;
    for (const std::size_t k : targets) {
        // The refresh after the write is an upload like any other.
        ns::refresh_point(*points_[k].point, now_ms, true);
        station_event e;
        station_point &p = points_[k];
        // Set before value_of is called, which would otherwise mark the value invalid on a point
        // that had not been refreshed yet.
        p.refreshed = p.last_ok = true;
        // Remembered so that the next refresh does not take this quality for a change and report
        // it a second time.
        p.last_quality = value_of(k).quality;
        fill(e, k, p.type->id, cot_spontaneous, unix_ms);
        events.push_back(e);
    }
    replies.push_back(mirror(asdu, size, cot_activation_term, false));
}

} // namespace north::iec104
