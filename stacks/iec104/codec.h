// IEC 60870-5-104 frames: the APCI (IEC 60870-5-104 clause 5) and the
// ASDUs of the companion standard IEC 60870-5-101 clause 7 as 104 carries
// them (two-octet cause, two-octet common address, three-octet IOA).
//
// Pure: bytes in, fields out, and back. No socket, no clock, no library:
// the session (session.h) and the station above it do the rest. Every
// decoder takes any bytes and either gives the fields or refuses.
#ifndef NORTH_IEC104_CODEC_H
#define NORTH_IEC104_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace north::iec104
{

/* ---------------------------------------------------------------------- */
/* APCI (104 clause 5)                                                    */
/* ---------------------------------------------------------------------- */

constexpr std::uint8_t start_octet = 0x68;   /**< 5.1: START 68H */
constexpr std::size_t max_apdu_length = 253; /**< 5.1: the length octet's largest value */
constexpr std::size_t control_size = 4;      /**< 5.1: four control-field octets */
constexpr std::size_t max_asdu_size = max_apdu_length - control_size; /**< 249 */
constexpr std::uint16_t sequence_modulo = 32768; /**< 5.1: 15-bit sequence numbers */

/** U-format functions (5.3), the first control octet with its two low bits 11. */
enum u_function : std::uint8_t {
    startdt_act = 0x07,
    startdt_con = 0x0B,
    stopdt_act = 0x13,
    stopdt_con = 0x23,
    testfr_act = 0x43,
    testfr_con = 0x83,
};

enum class frame_format { i, s, u };

/** One APDU's control field and, for an I frame, where its ASDU lies. */
struct apdu {
    frame_format format = frame_format::u;
    std::uint16_t send_seq = 0;         /**< I: N(S) */
    std::uint16_t recv_seq = 0;         /**< I, S: N(R) */
    std::uint8_t function = 0;          /**< U: one of u_function */
    const std::uint8_t *asdu = nullptr; /**< I: the ASDU, inside the bytes given */
    std::size_t asdu_size = 0;
};

/**
 * How long the APDU at the start of `data` is.
 * @return its whole size (2 + the length octet) once `size` holds it all,
 *         0 when more bytes are needed, -1 when it cannot be an APDU (no
 *         START octet, a length below 4 or above 253)
 */
long frame_size(const std::uint8_t *data, std::size_t size);

/**
 * Decodes one whole APDU (`size` as frame_size() gave it). An I frame
 * needs an ASDU of at least a header; a U frame exactly one function bit
 * set, and an S or U frame no more than the control field.
 * @return 0, or -1 when it is not a valid APDU
 */
int decode_apdu(const std::uint8_t *data, std::size_t size, apdu &out);

/** Appends an I frame carrying `asdu` (at most max_asdu_size octets). */
void encode_i(std::vector<std::uint8_t> &out, std::uint16_t send_seq, std::uint16_t recv_seq,
              const std::uint8_t *asdu, std::size_t size);
void encode_s(std::vector<std::uint8_t> &out, std::uint16_t recv_seq);
void encode_u(std::vector<std::uint8_t> &out, u_function function);

/* ---------------------------------------------------------------------- */
/* ASDU (101 clause 7.2)                                                  */
/* ---------------------------------------------------------------------- */

/** Type identifications (101 7.2.1.1, 104 clause 8 table of types). */
enum type_id : std::uint8_t {
    M_SP_NA_1 = 1,  /**< single-point information */
    M_DP_NA_1 = 3,  /**< double-point information */
    M_ST_NA_1 = 5,  /**< step position information */
    M_BO_NA_1 = 7,  /**< bitstring of 32 bit */
    M_ME_NA_1 = 9,  /**< measured value, normalized */
    M_ME_NB_1 = 11, /**< measured value, scaled */
    M_ME_NC_1 = 13, /**< measured value, short floating point */
    M_IT_NA_1 = 15, /**< integrated totals */
    M_SP_TB_1 = 30, /**< the same with CP56Time2a: 30 to 37 */
    M_DP_TB_1 = 31,
    M_ST_TB_1 = 32,
    M_BO_TB_1 = 33,
    M_ME_TD_1 = 34,
    M_ME_TE_1 = 35,
    M_ME_TF_1 = 36,
    M_IT_TB_1 = 37,
    C_SC_NA_1 = 45, /**< single command */
    C_DC_NA_1 = 46, /**< double command */
    C_RC_NA_1 = 47, /**< regulating step command */
    C_SE_NA_1 = 48, /**< set-point command, normalized */
    C_SE_NB_1 = 49, /**< set-point command, scaled */
    C_SE_NC_1 = 50, /**< set-point command, short floating point */
    C_BO_NA_1 = 51, /**< bitstring of 32 bit */
    C_SC_TA_1 = 58, /**< the commands with CP56Time2a: 58 to 64 */
    C_DC_TA_1 = 59,
    C_RC_TA_1 = 60,
    C_SE_TA_1 = 61,
    C_SE_TB_1 = 62,
    C_SE_TC_1 = 63,
    C_BO_TA_1 = 64,
    M_EI_NA_1 = 70,  /**< end of initialization */
    C_IC_NA_1 = 100, /**< interrogation command */
    C_CI_NA_1 = 101, /**< counter interrogation command */
    C_RD_NA_1 = 102, /**< read command */
    C_CS_NA_1 = 103, /**< clock synchronization command */
    C_TS_TA_1 = 107, /**< test command with CP56Time2a */
};

/** Causes of transmission (101 7.2.3). */
enum cause : std::uint8_t {
    cot_periodic = 1,
    cot_background = 2,
    cot_spontaneous = 3,
    cot_initialized = 4,
    cot_request = 5,
    cot_activation = 6,
    cot_activation_con = 7,
    cot_deactivation = 8,
    cot_deactivation_con = 9,
    cot_activation_term = 10,
    cot_interrogated_station = 20, /**< 21 to 36: interrogated by group 1 to 16 */
    cot_interrogated_group_16 = 36,
    cot_counter_interrogated = 37, /**< 38 to 41: counter groups 1 to 4 */
    cot_unknown_type = 44,
    cot_unknown_cause = 45,
    cot_unknown_common_address = 46,
    cot_unknown_ioa = 47,
};
constexpr std::uint8_t cot_negative = 0x40; /**< 7.2.3: the P/N bit of the cause octet */
constexpr std::uint8_t cot_test = 0x80;     /**< 7.2.3: the T bit */

constexpr std::uint16_t broadcast_address = 0xFFFF; /**< 7.2.4: global common address */
constexpr std::size_t asdu_header_size = 6;         /**< type, VSQ, cause (2), common address (2) */
constexpr std::size_t ioa_size = 3;                 /**< 104 clause 9: three-octet IOA */
constexpr std::uint32_t max_ioa = 0xFFFFFF;

/** Qualifier of interrogation (7.2.6.22): station and groups 1 to 16. */
constexpr std::uint8_t qoi_station = 20;
constexpr std::uint8_t qoi_group_16 = 36;
/** Qualifier of counter interrogation (7.2.6.23): RQT 5 general, 1 to 4 groups. */
constexpr std::uint8_t qcc_rqt_mask = 0x3F;
constexpr std::uint8_t qcc_general = 5;

/** Quality descriptor bits (7.2.6.3, 7.2.6.1 SIQ, 7.2.6.2 DIQ). */
constexpr std::uint8_t quality_ov = 0x01; /**< overflow (QDS only) */
constexpr std::uint8_t quality_bl = 0x10; /**< blocked */
constexpr std::uint8_t quality_sb = 0x20; /**< substituted */
constexpr std::uint8_t quality_nt = 0x40; /**< not topical */
constexpr std::uint8_t quality_iv = 0x80; /**< invalid */
/** Binary counter reading (7.2.6.9): the sequence octet's flags. */
constexpr std::uint8_t bcr_cy = 0x20;
constexpr std::uint8_t bcr_iv = 0x80;
/** Command qualifiers (7.2.6.15 to .17, .39): select (1) or execute (0). */
constexpr std::uint8_t select_bit = 0x80;

/** What an information element carries, one per family of types. */
enum class element_kind {
    single,      /**< SIQ: SPI bit 0 */
    double_pt,   /**< DIQ: DPI bits 0-1 */
    step,        /**< VTI (7 bit two's complement, bit 7 transient) + QDS */
    bitstring,   /**< BSI (32 bits) + QDS */
    normalized,  /**< NVA (16-bit fraction of 1) + QDS */
    scaled,      /**< SVA (16 bit) + QDS */
    short_float, /**< IEEE 754 float + QDS */
    counter,     /**< BCR: 32-bit counter + sequence octet */
    command,     /**< a control-direction element (commands) */
    system,      /**< interrogation, read, clock, test, end of initialization */
};

/** One row per type identification the stack knows. */
struct type_info {
    std::uint8_t id;
    element_kind kind;
    std::uint8_t element_size; /**< octets of the element, without IOA or time tag */
    bool time_tag;             /**< followed by CP56Time2a */
    std::uint8_t untagged;     /**< the same information without time tag (itself if none) */
    std::uint8_t monitor;      /**< commands: the monitor type of the point they write */
};

/** The row of `id`, or nullptr for a type the stack does not know. */
const type_info *type_of(std::uint8_t id);

/** CP56Time2a (7.2.6.18): seven octets. */
struct cp56time {
    std::uint16_t ms = 0;     /**< milliseconds of the minute, 0 to 59999 */
    std::uint8_t minute = 0;  /**< 0 to 59 */
    bool invalid = false;     /**< IV bit of the minute octet */
    std::uint8_t hour = 0;    /**< 0 to 23 */
    bool summer = false;      /**< SU bit of the hour octet */
    std::uint8_t day = 1;     /**< day of month 1 to 31 */
    std::uint8_t weekday = 0; /**< 1 Monday to 7 Sunday, 0 not used */
    std::uint8_t month = 1;   /**< 1 to 12 */
    std::uint8_t year = 0;    /**< 0 to 99 */
};
constexpr std::size_t cp56_size = 7;

void encode_cp56(const cp56time &t, std::uint8_t *out);
cp56time decode_cp56(const std::uint8_t *in);
/** The UTC calendar time of `unix_ms` (milliseconds since 1970, UTC), years 2000 to 2099. */
cp56time cp56_from_unix_ms(std::int64_t unix_ms);

/** The data unit identifier and common address (7.2). */
struct asdu_header {
    std::uint8_t type = 0;
    bool sequence = false;  /**< SQ: one IOA, then consecutive elements */
    std::uint8_t count = 0; /**< number of objects or elements, 0 to 127 */
    std::uint8_t cause = 0; /**< without the P/N and T bits */
    bool negative = false;
    bool test = false;
    std::uint8_t originator = 0;
    std::uint16_t common_address = 0;
};

/** One information object of a decoded ASDU. */
struct info_object {
    std::uint32_t ioa = 0;
    const std::uint8_t *element = nullptr; /**< element, then time tag, inside the ASDU */
};

/**
 * Decodes an ASDU's header and, for a type the stack knows, its objects
 * (whose elements point into `data`). An unknown type decodes the header
 * only (`objects` empty): the station answers it with cause 44.
 * @return 0, or -1 when the ASDU is shorter or longer than its header says
 */
int decode_asdu(const std::uint8_t *data, std::size_t size, asdu_header &header,
                std::vector<info_object> &objects);

/**
 * Builds one ASDU of SQ=0 objects, each an IOA with its element (and time
 * tag), keeping it within max_asdu_size.
 */
class asdu_builder
{
  public:
    asdu_builder(std::uint8_t type, std::uint8_t cause, std::uint16_t common_address,
                 bool negative = false, std::uint8_t originator = 0);
    /** Octets an object of this type takes (IOA, element, time tag). */
    std::size_t object_size() const { return object_size_; }
    /** Whether another object fits (and the count stays within 127). */
    bool fits() const;
    /** Appends an object; `element` holds object_size() - 3 octets. */
    void add(std::uint32_t ioa, const std::uint8_t *element);
    std::uint8_t count() const { return bytes_[1]; }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t object_size_;
};

/* ---------------------------------------------------------------------- */
/* information elements of the monitor direction                          */
/* ---------------------------------------------------------------------- */

/** A monitored value as the station gives it to the encoder. */
struct monitor_value {
    std::int64_t integer =
        0;          /**< single, double, step, bitstring, scaled, counter, normalized raw */
    float real = 0; /**< short float */
    std::uint8_t quality = 0; /**< quality_* bits (counter: bcr_* bits) */
};

/**
 * Writes the element of `kind` (element_size octets) for `value`; the
 * caller has put `value` in the element's range. No-op for command and
 * system kinds.
 */
void encode_element(element_kind kind, const monitor_value &value, std::uint8_t *out);

/** A value the element of `kind` carries: for the tests and the decoder of commands. */
monitor_value decode_element(element_kind kind, const std::uint8_t *in);

/** Little-endian helpers of the field octets. */
inline std::uint16_t get16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t get24(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16);
}
inline std::uint32_t get32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void put16(std::uint8_t *p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put24(std::uint8_t *p, std::uint32_t v)
{
    put16(p, v);
    p[2] = static_cast<std::uint8_t>(v >> 16);
}
inline void put32(std::uint8_t *p, std::uint32_t v)
{
    put24(p, v);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

} // namespace north::iec104

#endif /* NORTH_IEC104_CODEC_H */
