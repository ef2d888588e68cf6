/*
 * Owns parsed points and reads their cells for display and comparison. A point keeps an entry
 * together with the record its args refer to, and point_list parses each new point before chaining
 * its entry to the previous one. read_cell takes a snapshot of a cell, which cell_changed later
 * compares with the current content and cell_display turns into text.
 */
#include "points.h"

#include <charconv>
#include <cstdlib>

#include "north_internal.h"
#include "tool.h"
#include "vocabulary.h"

namespace north::tool
{

point::point(const protocol &kind) : kind_(kind)
{
    // The trailing () zeroes the bytes. A kind with no record leaves record_ null, which parse()
    // tests for.
    if (kind_.record_size > 0)
        record_.reset(new unsigned char[kind_.record_size]());
}

point::~point()
{
    release_text_cells();
}

void point::release_text_cells()
{
    // The refresh hands a text point two malloc'ed buffers; the entry's
    // owner frees them (north.h, convention 3).
    if (entry_.northDataType != NORTH_TYPE_STRING)
        return;
    // Nulling each pointer makes a repeated call harmless, since parse() and the destructor both
    // come here.
    for (auto &cell : entry_.value) {
        std::free(cell.text);
        cell.text = nullptr;
    }
}

int point::parse(const json_t *object)
{
    // Must precede the reset below, which wipes the data type and the buffer pointers that the
    // release depends on.
    release_text_cells();
    entry_ = mapping_table_entry{};
    if (record_ != nullptr) {
        std::fill_n(record_.get(), kind_.record_size, 0);
        entry_.args = record_.get();
    }
    return north_parse_mapping_table(kind_.kind, object, &entry_);
}

std::string store_key(const mapping_table_entry &entry)
{
    char key[NORTH_STORE_KEY_SIZE];
    // The key's length is the return value of north_store_key(), so the text is not measured by a
    // terminator.
    return std::string(key, north_store_key(&entry, key));
}

point *point_list::add(const json_t *object)
{
    // Parsing comes before linking because parse() resets the whole entry, its link included. A
    // failed parse destroys the point and leaves the list as it was.
    auto added = std::make_unique<point>(kind_);
    if (added->parse(object) != 0)
        return nullptr;
    // Each link holds the address of the next entry's link (north.h).
    tail_->next = &added->entry().next;
    tail_ = &added->entry().next;
    // The vector holds pointers, so its growth does not move the points, and both the links and
    // the returned address stay valid.
    points_.push_back(std::move(added));
    return points_.back().get();
}

namespace
{

cell_value::shape form_of(std::int32_t north_data_type)
{
    switch (data_type_of(north_data_type).form) {
    case cell_form::none: return cell_value::shape::none;
    case cell_form::f32:
    case cell_form::f64: return cell_value::shape::real;
    case cell_form::text: return cell_value::shape::text;
    default: return cell_value::shape::integer;
    }
}

template <typename T> std::string shortest(T value)
{
    char text[64];
    // Without a precision, to_chars() writes the shortest text that reads back as the same value
    // of type T, and adds no terminator.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

} // namespace

cell_value read_cell(const mapping_table_entry &entry, int which)
{
    cell_value out;
    const auto form = form_of(entry.northDataType);
    // An unknown code is left alone (the read-out would log it), and a text
    // cell cannot be read before its first refresh gave it a buffer.
    if (form == cell_value::shape::none ||
        (form == cell_value::shape::text && entry.value[which != 0].text == nullptr))
        return out;
    std::string text(entry.valueLen + 1, '\0');
    get_old_mapping_table_value(&entry, which, &out.integer, &out.real, text.data());
    out.form = form;
    // Going through c_str() stops at the first NUL, so the unused rest of the buffer does not
    // become part of the text.
    if (form == cell_value::shape::text)
        out.text = text.c_str();
    return out;
}

bool cell_changed(const mapping_table_entry &entry, int which, const cell_value &before)
{
    const cell_value now = read_cell(entry, which);
    if (now.form != before.form)
        return true;
    // Two unreadable cells count as unchanged, and the comparison below is not reached for them.
    if (now.form == cell_value::shape::none)
        return false;
    return check_mapping_table_value_update(&entry, which, &before.integer, &before.real,
                                            before.text.c_str()) != 0;
}

std::string cell_display(const mapping_table_entry &entry, const cell_value &value)
{
    switch (value.form) {
    case cell_value::shape::integer: return std::to_string(value.integer);
    // Widened to double, a float 0.1 would print as 0.10000000149011612; narrowed back, it prints
    // as 0.1.
    case cell_value::shape::real:
        // A float cell is read out widened; shown as the float it holds.
        return entry.northDataType == NORTH_TYPE_FLOAT ? shortest(static_cast<float>(value.real))
                                                       : shortest(value.real);
    case cell_value::shape::text: return quote_text(value.text);
    case cell_value::shape::none: break;
    }
    // A text cell still without a buffer shows "-"; a data type with no readable form shows "?".
    return form_of(entry.northDataType) == cell_value::shape::text ? "-" : "?";
}

std::string data_type_name(std::int32_t code)
{
    // The first row with the code wins; a code not in the table is shown as its number.
    for (const auto &row : data_type_names())
        if (row.code == code)
            return std::string(row.name);
    return std::to_string(code);
}

} // namespace north::tool
