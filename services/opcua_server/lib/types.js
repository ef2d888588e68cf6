'use strict';
// The OPC UA form of each northDataType: one row per code, read by the
// encoder (a point's JS value into a Variant) and the decoder (a written
// Variant into the JS value the binding's write() takes).

const { DataType, Variant, VariantArrayType } = require('node-opcua-variant');
const { Int64ToBigInt, UInt64ToBigInt } = require('node-opcua-basic-types');
const north = require('../../../bindings/node');

const { types } = north;

// [northDataType, OPC UA DataType]. BCD and BCD32 carry the decoded number.
const rows = [
  [types.BIT, DataType.Boolean],
  [types.BYTE, DataType.Byte],
  [types.SINT, DataType.SByte],
  [types.WORD, DataType.UInt16],
  [types.INT, DataType.Int16],
  [types.DWORD, DataType.UInt32],
  [types.DINT, DataType.Int32],
  [types.FLOAT, DataType.Float],
  [types.DOUBLE, DataType.Double],
  [types.STRING, DataType.String],
  [types.BCD, DataType.UInt16],
  [types.BCD32, DataType.UInt32],
  [types.ULONG, DataType.UInt64],
  [types.LONG, DataType.Int64],
];
const dataTypeOf = new Map(rows);

const mask32 = 0xffffffffn;

/** The OPC UA DataType of a northDataType code, or undefined. */
function opcuaType(northDataType) {
  return dataTypeOf.get(northDataType);
}

/** A point's JS value (from table.value()) as a Variant of its DataType. */
function toVariant(dataType, value) {
  if (dataType === DataType.Int64 || dataType === DataType.UInt64) {
    // node-opcua holds 64-bit integers as [high, low] 32-bit words.
    const bits = BigInt.asUintN(64, value);
    return new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: [Number(bits >> 32n), Number(bits & mask32)] });
  }
  return new Variant({ dataType, value });
}

/** A written Variant's value as the binding's write() takes it. */
function fromVariant(variant) {
  switch (variant.dataType) {
  case DataType.Int64: return Int64ToBigInt(variant.value);
  case DataType.UInt64: return UInt64ToBigInt(variant.value);
  case DataType.String: return variant.value ?? '';
  default: return variant.value;
  }
}

/** Whether two values of one point are the same (64-bit ones are bigints). */
function sameValue(a, b) {
  return a === b || (Number.isNaN(a) && Number.isNaN(b));
}

module.exports = { opcuaType, toVariant, fromVariant, sameValue, DataType };
