#include "modbus_map.h"

#include <algorithm>
#include <string>

namespace north::modbus
{

namespace
{

// The area of a point's function code, as the platform gives it for the
// address type digit: 1 coils, 2 discrete inputs, 4 input registers, 3
// holding registers.
int area_of_function(std::int32_t function)
{
    // The function code cannot index the areas itself: 4 becomes area 2 while 3 becomes area 3.
    // Other codes give -1, which misfit() turns into a refusal.
    switch (function) {
    case 1: return coils;
    case 2: return discrete_inputs;
    case 4: return input_registers;
    case 3: return holding_registers;
    default: return -1;
    }
}

// Indexed by area, so the order must follow the enum.
const char *const area_names[area_count] = {"coils", "discrete inputs", "input registers",
                                            "holding registers"};

// Why a point cannot be placed, or an empty text when it can.
std::string misfit(const service::data_type *type, int a, std::int32_t start, std::int32_t end)
{
    // The null type and the negative area are refused first, because the tests below dereference
    // the one and index area_names with the other.
    if (type == nullptr)
        return "unknown northDataType";
    if (a < 0)
        return "no Modbus area for its address type";
    if (start < 0 || end > 65535 || end < start)
        return "range " + std::to_string(start) + " to " + std::to_string(end) +
               " is not within 0 to 65535 in order";
    const std::int64_t count = std::int64_t{end} - start + 1;
    if (is_bit_area(a)) {
        if (type->kind != service::type_kind::bit)
            return std::string(type->name) + " cannot be served from " + area_names[a] +
                   " (BIT only)";
        if (count != 1)
            return "a BIT in " + std::string(area_names[a]) + " takes 1 address, not " +
                   std::to_string(count);
        return "";
    }
    // A type whose registers is 0 sets no size here, so the range is not compared. A type of 2
    // registers fits 100 to 101 (count 2) but not 100 to 102 (count 3).
    if (type->registers != 0 && count != type->registers)
        return std::string(type->name) + " takes " + std::to_string(type->registers) +
               " registers, the range holds " + std::to_string(count);
    return "";
}

} // namespace

std::unique_ptr<register_map> register_map::build(std::unique_ptr<service::point_table> table,
                                                  const map_settings &settings, const char *name)
{
    std::unique_ptr<register_map> map(new register_map());
    map->settings_ = settings;
    for (auto &owner : map->owner_)
        owner.assign(area_size, -1);
    for (auto &bits : map->bits_)
        bits.assign(area_size, 0);
    for (auto &registers : map->registers_)
        registers.assign(area_size, 0);

    for (auto &point : table->points) {
        const auto &entry = point->entry;
        const auto *args = static_cast<const modbus_slave_args *>(entry.args);
        const service::data_type *type = service::data_type_of(entry.northDataType);
        const int a = area_of_function(args->function);
        const std::string why = misfit(type, a, args->startMapAddr, args->endMapAddr);
        if (!why.empty()) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "point %s left out: %s", point->describe().c_str(),
                        why.c_str());
            continue;
        }
        const auto start = static_cast<std::uint16_t>(args->startMapAddr);
        const auto count = static_cast<std::uint16_t>(args->endMapAddr - args->startMapAddr + 1);
        std::int32_t taken = -1;
        for (std::uint32_t address = start; address < std::uint32_t{start} + count && taken < 0;
             ++address)
            taken = map->owner_[a][address];
        if (taken >= 0) {
            SERVICE_LOG(ZLOG_LEVEL_ERROR, "point %s left out: its %s overlap those of %s",
                        point->describe().c_str(), area_names[a],
                        map->points_[taken].point->describe().c_str());
            continue;
        }
        const bool writable = service::point_writable(entry);
        const bool readable = service::point_readable(entry);
        // A text is served up to its range, two bytes a register.
        if (type->kind == service::type_kind::text)
            point->text.capacity = 2u * count;
        const auto index = static_cast<std::int32_t>(map->points_.size());
        map->points_.push_back({point.get(), type, a, start, count, readable, writable});
        for (std::uint32_t address = start; address < std::uint32_t{start} + count; ++address)
            map->owner_[a][address] = index;
    }
    if (map->points_.empty()) {
        SERVICE_LOG(ZLOG_LEVEL_ERROR, "mapping table %s: no point left to serve", name);
        return nullptr;
    }
    table->drop_records(); // what is served is in points_
    map->table_ = std::move(table);
    return map;
}

void register_map::refresh(std::size_t k, bool force)
{
    service::refresh_point(*points_[k].point, -1, force);
    encode(k);
}

void register_map::encode(std::size_t k)
{
    const map_point &p = points_[k];
    // A write-only point keeps the zeros it started with.
    if (!p.readable)
        return;
    const service::point_value value = service::read_point(p.point->entry, settings_.cell);
    std::uint16_t *registers = is_bit_area(p.area) ? nullptr
                                                   : &registers_[p.area - input_registers][p.start];
    // A BCD number that its cell wrapped has no encoding, as one above 9999.
    if (service::bcd_out_of_range(*p.point, settings_.cell)) {
        std::fill(registers, registers + p.count, std::uint16_t{0xFFFF});
        return;
    }
    if (is_bit_area(p.area))
        bits_[p.area][p.start] = value.integer != 0;
    else
        encode_registers(*p.type, value, settings_.order, registers, p.count);
}

std::size_t register_map::carry_from(register_map &old)
{
    const std::size_t carried = service::carry_over(*table_, *old.table_).size();
    for (std::size_t k = 0; k < points_.size(); ++k)
        encode(k);
    return carried;
}

} // namespace north::modbus
