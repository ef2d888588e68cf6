// Kind 4, SL651 hydrological telemetry station: the element name of a point
// (its Chinese name as in the SL651 element identifier tables) becomes the
// element identifier code. One-byte codes first, then the two-byte codes
// 0xFF01 to 0xFF2C.
#define NORTH_LOG_SOURCE "config"

#include "config/keys.h"
#include "config/protocols.h"
#include "log.h"

namespace north::config
{

namespace
{

constexpr name_code elements[] = {
    {"水温", 0x03},                 // water temperature
    {"电源电压", 0x38},             // power supply voltage
    {"遥测站状态及报警信息", 0x45}, // telemetry station status and alarm information
    {"pH值", 0x46},                 // pH value
    {"溶解氧", 0x47},               // dissolved oxygen
    {"电导率", 0x48},               // conductivity
    {"浊度", 0x49},                 // turbidity
    {"高锰酸盐指数", 0x4A},         // permanganate index
    {"氧化还原电位", 0x4B},         // oxidation-reduction potential
    {"氨氮", 0x4C},                 // ammonia nitrogen
    {"总磷", 0x4D},                 // total phosphorus
    {"总氮", 0x4E},                 // total nitrogen
    {"交流A相电压", 0x70},          // AC voltage, phase A
    {"交流B相电压", 0x71},          // AC voltage, phase B
    {"交流C相电压", 0x72},          // AC voltage, phase C
    {"交流A相电流", 0x73},          // AC current, phase A
    {"交流B相电流", 0x74},          // AC current, phase B
    {"交流C相电流", 0x75},          // AC current, phase C
    // Two-byte codes: chemical oxygen demand; the water-quality elements
    // from pH value to total nitrogen and COD of a second instrument, then
    // of a third; inlet and outlet flows (cumulative, instantaneous,
    // velocity) of three meters; the rest. One series a line:
    // clang-format off
    {"化学需氧量(COD)", 0xFF01},
    {"pH值2", 0xFF02}, {"溶解氧2", 0xFF03}, {"电导率2", 0xFF04}, {"浊度2", 0xFF05},
    {"高锰酸盐指数2", 0xFF06}, {"氧化还原电位2", 0xFF07}, {"氨氮2", 0xFF08}, {"总磷2", 0xFF09},
    {"总氮2", 0xFF0A}, {"化学需氧量(COD)2", 0xFF0B},
    {"pH值3", 0xFF0C}, {"溶解氧3", 0xFF0D}, {"电导率3", 0xFF0E}, {"浊度3", 0xFF0F},
    {"高锰酸盐指数3", 0xFF10}, {"氧化还原电位3", 0xFF11}, {"氨氮3", 0xFF12}, {"总磷3", 0xFF13},
    {"总氮3", 0xFF14}, {"化学需氧量(COD)3", 0xFF15},
    {"进口累计流量1", 0xFF16}, {"进口瞬时流量1", 0xFF17}, {"进口流速1", 0xFF18},
    {"进口累计流量2", 0xFF19}, {"进口瞬时流量2", 0xFF1A}, {"进口流速2", 0xFF1B},
    {"进口累计流量3", 0xFF1C}, {"进口瞬时流量3", 0xFF1D}, {"进口流速3", 0xFF1E},
    {"出口累计流量1", 0xFF1F}, {"出口瞬时流量1", 0xFF20}, {"出口流速1", 0xFF21},
    {"出口累计流量2", 0xFF22}, {"出口瞬时流量2", 0xFF23}, {"出口流速2", 0xFF24},
    {"出口累计流量3", 0xFF25}, {"出口瞬时流量3", 0xFF26}, {"出口流速3", 0xFF27},
    // clang-format on
    {"总用电量", 0xFF28}, // total electricity consumption
    {"信号强度", 0xFF29}, // signal strength
    {"悬浮物", 0xFF2A},   // suspended solids
    {"悬浮物2", 0xFF2B},  // suspended solids 2
    {"悬浮物3", 0xFF2C},  // suspended solids 3
};

} // namespace

constexpr name_table sl651_elements = elements;

int parse_identifi(const char *name)
{
    if (const name_code *element = find_name(elements, name))
        return element->code;
    NORTH_ERROR("Identifier not found: %s", name);
    return 0;
}

int parse_sl651_args(const json_t *object, mapping_table_entry *entry)
{
    auto *args = static_cast<sl651_args *>(entry->args);
    const char *name = key_reader(object, __func__).text("identifi");
    if (name == nullptr)
        return -1;
    args->identifi = parse_identifi(name);
    if (args->identifi == 0) {
        NORTH_ERROR("    ctrName :%s  ,meaName:%s  parse_identifi error", entry->ctrlName,
                    entry->measureName);
        return -1;
    }
    return 0;
}

} // namespace north::config
