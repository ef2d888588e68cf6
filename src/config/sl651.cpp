// Kind 4, SL651 hydrological telemetry station: the element name of a point
// (its Chinese name as in the SL651 element identifier tables) becomes the
// element identifier code. One-byte codes first, then the two-byte codes
// 0xFF01 to 0xFF2C.
#define NORTH_LOG_SOURCE "config"

#include <cstring>

#include "../log.h"
#include "keys.h"
#include "parsers.h"

namespace north::config
{

const element_name sl651_elements[62] = {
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
    {"化学需氧量(COD)", 0xFF01},    // chemical oxygen demand
    {"pH值2", 0xFF02},              // pH value 2
    {"溶解氧2", 0xFF03},            // dissolved oxygen 2
    {"电导率2", 0xFF04},            // conductivity 2
    {"浊度2", 0xFF05},              // turbidity 2
    {"高锰酸盐指数2", 0xFF06},      // permanganate index 2
    {"氧化还原电位2", 0xFF07},      // oxidation-reduction potential 2
    {"氨氮2", 0xFF08},              // ammonia nitrogen 2
    {"总磷2", 0xFF09},              // total phosphorus 2
    {"总氮2", 0xFF0A},              // total nitrogen 2
    {"化学需氧量(COD)2", 0xFF0B},   // chemical oxygen demand 2
    {"pH值3", 0xFF0C},              // pH value 3
    {"溶解氧3", 0xFF0D},            // dissolved oxygen 3
    {"电导率3", 0xFF0E},            // conductivity 3
    {"浊度3", 0xFF0F},              // turbidity 3
    {"高锰酸盐指数3", 0xFF10},      // permanganate index 3
    {"氧化还原电位3", 0xFF11},      // oxidation-reduction potential 3
    {"氨氮3", 0xFF12},              // ammonia nitrogen 3
    {"总磷3", 0xFF13},              // total phosphorus 3
    {"总氮3", 0xFF14},              // total nitrogen 3
    {"化学需氧量(COD)3", 0xFF15},   // chemical oxygen demand 3
    {"进口累计流量1", 0xFF16},      // inlet cumulative flow 1
    {"进口瞬时流量1", 0xFF17},      // inlet instantaneous flow 1
    {"进口流速1", 0xFF18},          // inlet flow velocity 1
    {"进口累计流量2", 0xFF19},      // inlet cumulative flow 2
    {"进口瞬时流量2", 0xFF1A},      // inlet instantaneous flow 2
    {"进口流速2", 0xFF1B},          // inlet flow velocity 2
    {"进口累计流量3", 0xFF1C},      // inlet cumulative flow 3
    {"进口瞬时流量3", 0xFF1D},      // inlet instantaneous flow 3
    {"进口流速3", 0xFF1E},          // inlet flow velocity 3
    {"出口累计流量1", 0xFF1F},      // outlet cumulative flow 1
    {"出口瞬时流量1", 0xFF20},      // outlet instantaneous flow 1
    {"出口流速1", 0xFF21},          // outlet flow velocity 1
    {"出口累计流量2", 0xFF22},      // outlet cumulative flow 2
    {"出口瞬时流量2", 0xFF23},      // outlet instantaneous flow 2
    {"出口流速2", 0xFF24},          // outlet flow velocity 2
    {"出口累计流量3", 0xFF25},      // outlet cumulative flow 3
    {"出口瞬时流量3", 0xFF26},      // outlet instantaneous flow 3
    {"出口流速3", 0xFF27},          // outlet flow velocity 3
    {"总用电量", 0xFF28},           // total electricity consumption
    {"信号强度", 0xFF29},           // signal strength
    {"悬浮物", 0xFF2A},             // suspended solids
    {"悬浮物2", 0xFF2B},            // suspended solids 2
    {"悬浮物3", 0xFF2C},            // suspended solids 3
};

int parse_identifi(const char *name)
{
    for (const auto &element : sl651_elements)
        if (std::strcmp(element.name, name) == 0)
            return element.code;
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
