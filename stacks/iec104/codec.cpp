#include "codec.h"

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>

namespace north::iec104
{

namespace
{

// 101 7.3 and 104 clause 8: one row per type, element octets without the
// IOA and the time tag. C_CS_NA_1's element is its CP56Time2a (7.3.4.4);
// C_TS_TA_1 has the test sequence counter (2 octets, 104 8.8) and a tag.
constexpr type_info types[] = {
    {M_SP_NA_1, element_kind::single, 1, false, M_SP_NA_1, 0},
    {M_DP_NA_1, element_kind::double_pt, 1, false, M_DP_NA_1, 0},
    {M_ST_NA_1, element_kind::step, 2, false, M_ST_NA_1, 0},
    {M_BO_NA_1, element_kind::bitstring, 5, false, M_BO_NA_1, 0},
    {M_ME_NA_1, element_kind::normalized, 3, false, M_ME_NA_1, 0},
    {M_ME_NB_1, element_kind::scaled, 3, false, M_ME_NB_1, 0},
    {M_ME_NC_1, element_kind::short_float, 5, false, M_ME_NC_1, 0},
    {M_IT_NA_1, element_kind::counter, 5, false, M_IT_NA_1, 0},
    {M_SP_TB_1, element_kind::single, 1, true, M_SP_NA_1, 0},
    {M_DP_TB_1, element_kind::double_pt, 1, true, M_DP_NA_1, 0},
    {M_ST_TB_1, element_kind::step, 2, true, M_ST_NA_1, 0},
    {M_BO_TB_1, element_kind::bitstring, 5, true, M_BO_NA_1, 0},
    {M_ME_TD_1, element_kind::normalized, 3, true, M_ME_NA_1, 0},
    {M_ME_TE_1, element_kind::scaled, 3, true, M_ME_NB_1, 0},
    {M_ME_TF_1, element_kind::short_float, 5, true, M_ME_NC_1, 0},
    {M_IT_TB_1, element_kind::counter, 5, true, M_IT_NA_1, 0},
    {C_SC_NA_1, element_kind::command, 1, false, C_SC_NA_1, M_SP_NA_1},
    {C_DC_NA_1, element_kind::command, 1, false, C_DC_NA_1, M_DP_NA_1},
    {C_RC_NA_1, element_kind::command, 1, false, C_RC_NA_1, M_ST_NA_1},
    {C_SE_NA_1, element_kind::command, 3, false, C_SE_NA_1, M_ME_NA_1},
    {C_SE_NB_1, element_kind::command, 3, false, C_SE_NB_1, M_ME_NB_1},
    {C_SE_NC_1, element_kind::command, 5, false, C_SE_NC_1, M_ME_NC_1},
    {C_BO_NA_1, element_kind::command, 4, false, C_BO_NA_1, M_BO_NA_1},
    {C_SC_TA_1, element_kind::command, 1, true, C_SC_NA_1, M_SP_NA_1},
    {C_DC_TA_1, element_kind::command, 1, true, C_DC_NA_1, M_DP_NA_1},
    {C_RC_TA_1, element_kind::command, 1, true, C_RC_NA_1, M_ST_NA_1},
    {C_SE_TA_1, element_kind::command, 3, true, C_SE_NA_1, M_ME_NA_1},
    {C_SE_TB_1, element_kind::command, 3, true, C_SE_NB_1, M_ME_NB_1},
    {C_SE_TC_1, element_kind::command, 5, true, C_SE_NC_1, M_ME_NC_1},
    {C_BO_TA_1, element_kind::command, 4, true, C_BO_NA_1, M_BO_NA_1},
    {M_EI_NA_1, element_kind::system, 1, false, M_EI_NA_1, 0},
    {C_IC_NA_1, element_kind::system, 1, false, C_IC_NA_1, 0},
    {C_CI_NA_1, element_kind::system, 1, false, C_CI_NA_1, 0},
    {C_RD_NA_1, element_kind::system, 0, false, C_RD_NA_1, 0},
    {C_CS_NA_1, element_kind::system, 7, false, C_CS_NA_1, 0},
    {C_TS_TA_1, element_kind::system, 2, true, C_TS_TA_1, 0},
};

} // namespace

const type_info *type_of(std::uint8_t id)
{
    // By id in one step: the station asks for each object it encodes.
    static const std::array<const type_info *, 256> by_id = [] {
        std::array<const type_info *, 256> index{};
        for (const auto &row : types)
            index[row.id] = &row;
        return index;
    }();
    return by_id[id];
}

long frame_size(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] != start_octet)
        return -1;
    if (size < 2)
        return 0;
    const std::size_t length = data[1];
    if (length < control_size || length > max_apdu_length)
        return -1;
    return size >= length + 2 ? static_cast<long>(length + 2) : 0;
}

int decode_apdu(const std::uint8_t *data, std::size_t size, apdu &out)
{
    if (size < 2 + control_size || frame_size(data, size) != static_cast<long>(size))
        return -1;
    const std::uint8_t *c = data + 2;
    out = apdu{};
    if ((c[0] & 0x01) == 0) { // 5.1: bit 1 of octet 1 is 0 for an I frame
        out.format = frame_format::i;
        out.send_seq = static_cast<std::uint16_t>(get16(c) >> 1);
        out.recv_seq = static_cast<std::uint16_t>(get16(c + 2) >> 1);
        out.asdu = c + control_size;
        out.asdu_size = size - 2 - control_size;
        // 5.1: octet 3's bit 1 is 0 in every format.
        return out.asdu_size >= asdu_header_size && (c[2] & 0x01) == 0 ? 0 : -1;
    }
    if (size != 2 + control_size || (c[2] & 0x01) != 0)
        return -1;
    if ((c[0] & 0x03) == 0x01) {
        if (c[0] != 0x01 || c[1] != 0)
            return -1;
        out.format = frame_format::s;
        out.recv_seq = static_cast<std::uint16_t>(get16(c + 2) >> 1);
        return 0;
    }
    // 5.3: exactly one of the six function bits, and octets 2 to 4 zero.
    switch (c[0]) {
    case startdt_act:
    case startdt_con:
    case stopdt_act:
    case stopdt_con:
    case testfr_act:
    case testfr_con: break;
    default: return -1;
    }
    if (c[1] != 0 || c[2] != 0 || c[3] != 0)
        return -1;
    out.format = frame_format::u;
    out.function = c[0];
    return 0;
}

namespace
{

void put_header(std::vector<std::uint8_t> &out, std::size_t length)
{
    out.push_back(start_octet);
    out.push_back(static_cast<std::uint8_t>(length));
}

void put_seq(std::vector<std::uint8_t> &out, std::uint16_t seq)
{
    const std::uint32_t field = static_cast<std::uint32_t>(seq % sequence_modulo) << 1;
    out.push_back(static_cast<std::uint8_t>(field));
    out.push_back(static_cast<std::uint8_t>(field >> 8));
}

} // namespace

void encode_i(std::vector<std::uint8_t> &out, std::uint16_t send_seq, std::uint16_t recv_seq,
              const std::uint8_t *asdu, std::size_t size)
{
    put_header(out, control_size + size);
    put_seq(out, send_seq);
    put_seq(out, recv_seq);
    out.insert(out.end(), asdu, asdu + size);
}

void encode_s(std::vector<std::uint8_t> &out, std::uint16_t recv_seq)
{
    put_header(out, control_size);
    out.push_back(0x01);
    out.push_back(0x00);
    put_seq(out, recv_seq);
}

void encode_u(std::vector<std::uint8_t> &out, u_function function)
{
    put_header(out, control_size);
    out.push_back(function);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
}

void encode_cp56(const cp56time &t, std::uint8_t *out)
{
    put16(out, t.ms);
    out[2] = static_cast<std::uint8_t>((t.minute & 0x3F) | (t.invalid ? 0x80 : 0));
    out[3] = static_cast<std::uint8_t>((t.hour & 0x1F) | (t.summer ? 0x80 : 0));
    out[4] = static_cast<std::uint8_t>((t.day & 0x1F) | (t.weekday & 0x07) << 5);
    out[5] = t.month & 0x0F;
    out[6] = t.year & 0x7F;
}

cp56time decode_cp56(const std::uint8_t *in)
{
    cp56time t;
    t.ms = get16(in);
    t.minute = in[2] & 0x3F;
    t.invalid = (in[2] & 0x80) != 0;
    t.hour = in[3] & 0x1F;
    t.summer = (in[3] & 0x80) != 0;
    t.day = in[4] & 0x1F;
    t.weekday = static_cast<std::uint8_t>(in[4] >> 5);
    t.month = in[5] & 0x0F;
    t.year = in[6] & 0x7F;
    return t;
}

cp56time cp56_from_unix_ms(std::int64_t unix_ms)
{
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    cp56time t;
    t.ms = static_cast<std::uint16_t>(utc.tm_sec * 1000 + unix_ms % 1000);
    t.minute = static_cast<std::uint8_t>(utc.tm_min);
    t.hour = static_cast<std::uint8_t>(utc.tm_hour);
    t.day = static_cast<std::uint8_t>(utc.tm_mday);
    t.weekday = static_cast<std::uint8_t>(utc.tm_wday == 0 ? 7 : utc.tm_wday);
    t.month = static_cast<std::uint8_t>(utc.tm_mon + 1);
    t.year = static_cast<std::uint8_t>(utc.tm_year % 100);
    return t;
}

int decode_asdu(const std::uint8_t *data, std::size_t size, asdu_header &header,
                std::vector<info_object> &objects)
{
    objects.clear();
    if (size < asdu_header_size)
        return -1;
    header = asdu_header{};
    header.type = data[0];
    header.sequence = (data[1] & 0x80) != 0;
    header.count = data[1] & 0x7F;
    header.cause = data[2] & 0x3F;
    header.negative = (data[2] & cot_negative) != 0;
    header.test = (data[2] & cot_test) != 0;
    header.originator = data[3];
    header.common_address = get16(data + 4);
    const type_info *type = type_of(header.type);
    if (type == nullptr)
        return 0;
    const std::size_t element = type->element_size + (type->time_tag ? cp56_size : 0);
    const std::size_t body = size - asdu_header_size;
    const std::size_t n = header.count;
    // 7.2.2: SQ=1 is one IOA and n elements; SQ=0 n IOAs each with its element.
    const std::size_t expected =
        header.sequence ? (n == 0 ? 0 : ioa_size + n * element) : n * (ioa_size + element);
    if (n == 0 || body != expected)
        return -1;
    const std::uint8_t *p = data + asdu_header_size;
    if (header.sequence) {
        const std::uint32_t first = get24(p);
        for (std::size_t k = 0; k < n; ++k)
            objects.push_back(
                {(first + static_cast<std::uint32_t>(k)) & max_ioa, p + ioa_size + k * element});
        return 0;
    }
    for (std::size_t k = 0; k < n; ++k, p += ioa_size + element)
        objects.push_back({get24(p), p + ioa_size});
    return 0;
}

asdu_builder::asdu_builder(std::uint8_t type, std::uint8_t cause, std::uint16_t common_address,
                           bool negative, std::uint8_t originator)
{
    const type_info *row = type_of(type);
    object_size_ = ioa_size + (row != nullptr ? row->element_size : 0) +
                   (row != nullptr && row->time_tag ? cp56_size : 0);
    bytes_ = {type,       0, static_cast<std::uint8_t>(cause | (negative ? cot_negative : 0)),
              originator, 0, 0};
    put16(bytes_.data() + 4, common_address);
}

bool asdu_builder::fits() const
{
    return bytes_[1] < 127 && bytes_.size() + object_size_ <= max_asdu_size;
}

void asdu_builder::add(std::uint32_t ioa, const std::uint8_t *element)
{
    const std::size_t at = bytes_.size();
    bytes_.resize(at + object_size_);
    put24(bytes_.data() + at, ioa);
    std::memcpy(bytes_.data() + at + ioa_size, element, object_size_ - ioa_size);
    ++bytes_[1];
}

void encode_element(element_kind kind, const monitor_value &value, std::uint8_t *out)
{
    // The quality bits share their octet: SIQ and DIQ carry BL SB NT IV
    // (no OV) beside the state; QDS follows the value.
    const std::uint8_t flags = value.quality & 0xF0;
    switch (kind) {
    case element_kind::single:
        out[0] = static_cast<std::uint8_t>((value.integer & 0x01) | flags);
        return;
    case element_kind::double_pt:
        out[0] = static_cast<std::uint8_t>((value.integer & 0x03) | flags);
        return;
    case element_kind::step: // 7.2.6.5: value -64 to 63 in bits 1-7, transient bit 8
        out[0] = static_cast<std::uint8_t>(value.integer & 0x7F);
        out[1] = value.quality;
        return;
    case element_kind::bitstring:
        put32(out, static_cast<std::uint32_t>(value.integer));
        out[4] = value.quality;
        return;
    case element_kind::normalized:
    case element_kind::scaled:
        put16(out, static_cast<std::uint16_t>(value.integer));
        out[2] = value.quality;
        return;
    case element_kind::short_float: {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value.real, sizeof bits);
        put32(out, bits);
        out[4] = value.quality;
        return;
    }
    case element_kind::counter:
        put32(out, static_cast<std::uint32_t>(value.integer));
        out[4] = value.quality; // sequence number 0, CY CA IV as given
        return;
    case element_kind::command:
    case element_kind::system: return;
    }
}

monitor_value decode_element(element_kind kind, const std::uint8_t *in)
{
    monitor_value v;
    switch (kind) {
    case element_kind::single:
        v.integer = in[0] & 0x01;
        v.quality = in[0] & 0xF0;
        break;
    case element_kind::double_pt:
        v.integer = in[0] & 0x03;
        v.quality = in[0] & 0xF0;
        break;
    case element_kind::step:
        v.integer = static_cast<std::int8_t>(static_cast<std::uint8_t>(in[0] << 1)) >> 1;
        v.quality = in[1];
        break;
    case element_kind::bitstring:
        v.integer = get32(in);
        v.quality = in[4];
        break;
    case element_kind::normalized:
    case element_kind::scaled:
        v.integer = static_cast<std::int16_t>(get16(in));
        v.quality = in[2];
        break;
    case element_kind::short_float: {
        const std::uint32_t bits = get32(in);
        std::memcpy(&v.real, &bits, sizeof bits);
        v.quality = in[4];
        break;
    }
    case element_kind::counter:
        v.integer = static_cast<std::int32_t>(get32(in));
        v.quality = in[4];
        break;
    case element_kind::command:
    case element_kind::system: break;
    }
    return v;
}

} // namespace north::iec104
