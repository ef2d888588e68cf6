'use strict';
// The device's object model: one Device object and one object per served
// point, the properties each answers and their BACnet encodings, and the
// one table that maps every refusal to its error class and code.
// Object types, properties and enumerations are those of ASHRAE 135
// (clause 12 for the objects, clause 21 for the encodings).

const bacnet = require('@bacnet-js/client');

const {
    ObjectType: OT,
    PropertyIdentifier: P,
    ApplicationTag: T,
    ErrorClass: EC,
    ErrorCode: E,
    Reliability,
    EventState,
    EngineeringUnits,
    Polarity,
    StatusFlags,
    ASN1_ARRAY_ALL,
} = bacnet;

/** A refusal; `kind` names its row of REFUSALS. */
class BacnetError extends Error {
    constructor(kind) {
        super(kind);
        this.kind = kind;
        [this.errorClass, this.errorCode] = REFUSALS[kind];
    }
}

// Every refusal the device answers, with its error class and code.
const REFUSALS = {
    unknownObject: [EC.OBJECT, E.UNKNOWN_OBJECT],
    unknownProperty: [EC.PROPERTY, E.UNKNOWN_PROPERTY],
    notAnArray: [EC.PROPERTY, E.PROPERTY_IS_NOT_AN_ARRAY],
    invalidArrayIndex: [EC.PROPERTY, E.INVALID_ARRAY_INDEX],
    readAccessDenied: [EC.PROPERTY, E.READ_ACCESS_DENIED],
    writeAccessDenied: [EC.PROPERTY, E.WRITE_ACCESS_DENIED],
    invalidDataType: [EC.PROPERTY, E.INVALID_DATA_TYPE],
    valueOutOfRange: [EC.PROPERTY, E.VALUE_OUT_OF_RANGE],
    storeFailed: [EC.DEVICE, E.OPERATIONAL_PROBLEM],
    noCov: [EC.OBJECT, E.OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED],
    noSpace: [EC.RESOURCES, E.NO_SPACE_TO_ADD_LIST_ELEMENT],
};

// The largest instance number; 4194303 stands for "no instance".
const MAX_INSTANCE = 4194302;

// Multi-state values are 1 to Number_Of_States. A table gives no count of
// states, so the device reports the largest Unsigned32 and lets the
// point's data type bound a write.
const MULTI_STATE_COUNT = 4294967295;

// The families of presentValue.
const ANALOG = { tag: T.REAL };
const BINARY = { tag: T.ENUMERATED };
const MULTI_STATE = { tag: T.UNSIGNED_INTEGER };

// One row per object type a mapping table may name: its family and the
// property that the type requires beside the common ones.
const POINT_TYPES = new Map([
    [OT.ANALOG_INPUT, { family: ANALOG, own: P.UNITS }],
    [OT.ANALOG_OUTPUT, { family: ANALOG, own: P.UNITS }],
    [OT.ANALOG_VALUE, { family: ANALOG, own: P.UNITS }],
    [OT.BINARY_INPUT, { family: BINARY, own: P.POLARITY }],
    [OT.BINARY_OUTPUT, { family: BINARY, own: P.POLARITY }],
    [OT.BINARY_VALUE, { family: BINARY, own: null }],
    [OT.LOOP, { family: ANALOG, own: P.OUTPUT_UNITS }],
    [OT.MULTI_STATE_INPUT, { family: MULTI_STATE, own: P.NUMBER_OF_STATES }],
    [OT.MULTI_STATE_OUTPUT, { family: MULTI_STATE, own: P.NUMBER_OF_STATES }],
    [OT.MULTI_STATE_VALUE, { family: MULTI_STATE, own: P.NUMBER_OF_STATES }],
]);

// The properties of every point object, in Property_List's order, its
// type's own one among them; each row keeps its list (shared by its objects).
const POINT_OPTIONAL = new Set([P.RELIABILITY]);
for (const row of POINT_TYPES.values()) {
    row.properties = [
        P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.PRESENT_VALUE,
        P.STATUS_FLAGS, P.EVENT_STATE, P.OUT_OF_SERVICE,
        ...(row.own === null ? [] : [row.own]),
        P.RELIABILITY, P.PROPERTY_LIST,
    ];
}

const ARRAY_PROPERTIES = new Set([P.OBJECT_LIST, P.PROPERTY_LIST, P.STRUCTURED_OBJECT_LIST]);

const text = (value) => ({ type: T.CHARACTER_STRING, value });
const enumerated = (value) => ({ type: T.ENUMERATED, value });
const unsigned = (value) => ({ type: T.UNSIGNED_INTEGER, value });
const boolean = (value) => ({ type: T.BOOLEAN, value });
const objectId = (id) => ({ type: T.OBJECTIDENTIFIER, value: id });
const bits = (value) => ({ type: T.BIT_STRING, value });

const NORMAL_FLAGS = bits(new bacnet.StatusFlagsBitString());
const FAULT_FLAGS = bits(new bacnet.StatusFlagsBitString(StatusFlags.FAULT));

/** The key of an object identifier in the device's maps. */
const objectKey = (type, instance) => type * 4194304 + instance;

/**
 * The presentValue of `family` for a point's value as the binding reads
 * it (number, bigint or boolean), and whether it is one the family can
 * show: a multi-state value outside 1..2^32-1, or not whole, is a
 * multi-state fault and shows cut into 0..2^32-1.
 */
function presentValueOf(family, value) {
    const number = Number(value); // a boolean (BIT) as 0 or 1, a bigint as its nearest double
    if (family === ANALOG) return { pv: { type: T.REAL, value: number }, fault: false };
    if (family === BINARY) return { pv: enumerated(number !== 0 ? 1 : 0), fault: false };
    const whole = Number.isInteger(number) && number >= 1 && number <= MULTI_STATE_COUNT;
    const shown = whole ? number : Math.min(Math.max(Math.trunc(number) || 0, 0), MULTI_STATE_COUNT);
    return { pv: unsigned(shown), fault: !whole };
}

/**
 * A served point's object. `point` is the binding's point record; the
 * object keeps the presentValue of its last successful refresh.
 */
class PointObject {
    constructor(point, row) {
        this.type = point.args.objectType;
        this.instance = point.args.objectInstance;
        this.id = { type: this.type, instance: this.instance };
        this.key = objectKey(this.type, this.instance);
        this.name = `${point.ctrlName}.${point.measureName}`;
        this.index = point.index;
        this.northDataType = point.northDataType;
        this.family = row.family;
        this.readable = point.readable; // wo points are written, never read
        this.writable = point.writable;
        this.properties = row.properties;
        this.optional = POINT_OPTIONAL;
        this.own = row.own;
        // Until the first refresh: no value, fault, reliability no-sensor.
        this.value = undefined;
        this.pv = presentValueOf(this.family, 0).pv;
        this.reliability = Reliability.NO_SENSOR;
    }

    /**
     * Takes the point's value after a refresh. null (a BCD whose published
     * number is no BCD value) keeps the last presentValue, in fault with
     * reliability over-range.
     */
    update(value) {
        if (value === this.value) return;
        this.value = value;
        if (value === null) {
            this.reliability = Reliability.OVER_RANGE;
            return;
        }
        const shown = presentValueOf(this.family, value);
        this.pv = shown.pv;
        this.reliability = shown.fault ? Reliability.MULTI_STATE_FAULT : Reliability.NO_FAULT_DETECTED;
    }

    statusFlags() {
        return this.reliability === Reliability.NO_FAULT_DETECTED ? NORMAL_FLAGS : FAULT_FLAGS;
    }

    /** The values of property `id` (an array property: all its elements). */
    read(id) {
        switch (id) {
        case P.OBJECT_IDENTIFIER: return [objectId(this.id)];
        case P.OBJECT_NAME: return [text(this.name)];
        case P.OBJECT_TYPE: return [enumerated(this.type)];
        case P.PRESENT_VALUE:
            if (!this.readable) throw new BacnetError('readAccessDenied');
            return [this.pv];
        case P.STATUS_FLAGS: return [this.statusFlags()];
        case P.EVENT_STATE: return [enumerated(EventState.NORMAL)];
        case P.OUT_OF_SERVICE: return [boolean(false)];
        case P.RELIABILITY: return [enumerated(this.reliability)];
        case P.PROPERTY_LIST: return propertyList(this.properties);
        default:
            if (id === this.own) return [ownValue(id)];
            throw new BacnetError('unknownProperty');
        }
    }

    /** The values of a COV notification: presentValue and statusFlags. */
    covValues() {
        return [
            { property: { id: P.PRESENT_VALUE, index: ASN1_ARRAY_ALL }, value: [this.pv] },
            { property: { id: P.STATUS_FLAGS, index: ASN1_ARRAY_ALL }, value: [this.statusFlags()] },
        ];
    }
}

function ownValue(id) {
    switch (id) {
    case P.UNITS:
    case P.OUTPUT_UNITS: return enumerated(EngineeringUnits.NO_UNITS);
    case P.POLARITY: return enumerated(Polarity.NORMAL);
    default: return unsigned(MULTI_STATE_COUNT); // NUMBER_OF_STATES
    }
}

// Property_List lists every property but these four (ASHRAE 135 12.1.1.4.1).
const NOT_LISTED = new Set([P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.PROPERTY_LIST]);
function propertyList(properties) {
    return properties.filter((id) => !NOT_LISTED.has(id)).map(enumerated);
}

/**
 * The value that a WriteProperty of presentValue asks for, in the form
 * the binding writes for the point's data type, or a refusal. `types`
 * is the binding's table of data-type codes. Priority is not looked at:
 * the objects are not commandable (see docs/bacnet-device.md).
 */
function writeValueOf(object, values, types) {
    if (!Array.isArray(values) || values.length !== 1) throw new BacnetError('invalidDataType');
    const { type, value } = values[0];
    if (type !== object.family.tag) throw new BacnetError('invalidDataType');
    const number = Number(value);
    if (object.family === BINARY && number !== 0 && number !== 1) throw new BacnetError('valueOutOfRange');
    if (object.family === MULTI_STATE && number < 1) throw new BacnetError('valueOutOfRange');
    const code = object.northDataType;
    if (code === types.FLOAT || code === types.DOUBLE) return number;
    if (!Number.isInteger(number)) throw new BacnetError('valueOutOfRange');
    if (code === types.BIT) {
        if (number !== 0 && number !== 1) throw new BacnetError('valueOutOfRange');
        return number === 1;
    }
    // A BigInt (an integer of more than 6 octets) as it came: Number() of
    // it has lost the digits past 2^53.
    if (code === types.LONG || code === types.ULONG) return typeof value === 'bigint' ? value : BigInt(number);
    return number;
}

/**
 * The Device object. `points` is the device's list of point objects in
 * table order, read at each request (a reload replaces it).
 */
class DeviceObject {
    constructor(settings) {
        this.type = OT.DEVICE;
        this.instance = settings.deviceId;
        this.id = { type: OT.DEVICE, instance: settings.deviceId };
        this.key = objectKey(OT.DEVICE, settings.deviceId);
        this.settings = settings;
        this.points = [];
        this.databaseRevision = 0;
        this.properties = [
            P.OBJECT_IDENTIFIER, P.OBJECT_NAME, P.OBJECT_TYPE, P.SYSTEM_STATUS,
            P.VENDOR_NAME, P.VENDOR_IDENTIFIER, P.MODEL_NAME, P.FIRMWARE_REVISION,
            P.APPLICATION_SOFTWARE_VERSION, P.PROTOCOL_VERSION, P.PROTOCOL_REVISION,
            P.PROTOCOL_SERVICES_SUPPORTED, P.PROTOCOL_OBJECT_TYPES_SUPPORTED, P.OBJECT_LIST,
            P.MAX_APDU_LENGTH_ACCEPTED, P.SEGMENTATION_SUPPORTED, P.APDU_TIMEOUT,
            P.NUMBER_OF_APDU_RETRIES, P.DEVICE_ADDRESS_BINDING, P.DATABASE_REVISION,
            P.PROPERTY_LIST,
        ];
        this.optional = new Set();
        this.servicesSupported = bits(new bacnet.ServicesSupportedBitString(...DEVICE.services));
        this.objectTypesSupported = bits(new bacnet.ObjectTypesSupportedBitString(
            OT.DEVICE, ...POINT_TYPES.keys()));
    }

    read(id) {
        const s = this.settings;
        switch (id) {
        case P.OBJECT_IDENTIFIER: return [objectId(this.id)];
        case P.OBJECT_NAME: return [text(s.name)];
        case P.OBJECT_TYPE: return [enumerated(OT.DEVICE)];
        case P.SYSTEM_STATUS: return [enumerated(bacnet.DeviceStatus.OPERATIONAL)];
        case P.VENDOR_NAME: return [text(DEVICE.vendorName)];
        case P.VENDOR_IDENTIFIER: return [unsigned(DEVICE.vendorId)];
        case P.MODEL_NAME: return [text(DEVICE.modelName)];
        case P.FIRMWARE_REVISION: return [text(s.firmwareRevision)];
        case P.APPLICATION_SOFTWARE_VERSION: return [text(s.softwareVersion)];
        case P.PROTOCOL_VERSION: return [unsigned(1)];
        case P.PROTOCOL_REVISION: return [unsigned(DEVICE.protocolRevision)];
        case P.PROTOCOL_SERVICES_SUPPORTED: return [this.servicesSupported];
        case P.PROTOCOL_OBJECT_TYPES_SUPPORTED: return [this.objectTypesSupported];
        case P.OBJECT_LIST: return [objectId(this.id), ...this.points.map((o) => objectId(o.id))];
        case P.MAX_APDU_LENGTH_ACCEPTED: return [unsigned(DEVICE.maxApdu)];
        case P.SEGMENTATION_SUPPORTED: return [enumerated(bacnet.Segmentation.NO_SEGMENTATION)];
        case P.APDU_TIMEOUT: return [unsigned(DEVICE.apduTimeoutMs)];
        case P.NUMBER_OF_APDU_RETRIES: return [unsigned(0)];
        case P.DEVICE_ADDRESS_BINDING: return [];
        case P.DATABASE_REVISION: return [unsigned(this.databaseRevision)];
        case P.PROPERTY_LIST: return propertyList(this.properties);
        default: throw new BacnetError('unknownProperty');
        }
    }

    /** The number of elements of array property `id` without building them. */
    arrayLength(id) {
        return id === P.OBJECT_LIST ? this.points.length + 1 : undefined;
    }
}

// What the Device object says of itself. The device holds no vendor
// identifier of its own: 0 is reported; a product sets its own.
const DEVICE = {
    vendorName: 'libnorth',
    vendorId: 0,
    modelName: 'north-bacnet-device',
    protocolRevision: 14,
    maxApdu: 1476, // BACnet/IP's largest APDU; the device does not segment
    apduTimeoutMs: 3000,
    // The services it executes, and I-Am and the COV notifications it initiates.
    services: [
        bacnet.ServicesSupported.WHO_IS, bacnet.ServicesSupported.I_AM,
        bacnet.ServicesSupported.READ_PROPERTY, bacnet.ServicesSupported.READ_PROPERTY_MULTIPLE,
        bacnet.ServicesSupported.WRITE_PROPERTY, bacnet.ServicesSupported.SUBSCRIBE_COV,
        bacnet.ServicesSupported.CONFIRMED_COV_NOTIFICATION,
        bacnet.ServicesSupported.UNCONFIRMED_COV_NOTIFICATION,
    ],
};

/**
 * The values of property `id` at `index` (ASN1_ARRAY_ALL: the whole
 * property; 0: an array's length; n: its nth element), or a refusal.
 */
function readProperty(object, id, index) {
    if (index === ASN1_ARRAY_ALL || index === undefined) return object.read(id);
    if (!ARRAY_PROPERTIES.has(id) || !object.properties.includes(id)) {
        object.read(id); // an unknown property is refused as such first
        throw new BacnetError('notAnArray');
    }
    const length = object.arrayLength ? object.arrayLength(id) : undefined;
    if (index === 0) return [unsigned(length !== undefined ? length : object.read(id).length)];
    const values = object.read(id);
    if (index > values.length) throw new BacnetError('invalidArrayIndex');
    return [values[index - 1]];
}

/** The property ids that ALL, REQUIRED or OPTIONAL stand for, else [id]. */
function expandProperty(object, id) {
    if (id === P.ALL) return object.properties;
    if (id === P.REQUIRED) return object.properties.filter((p) => !object.optional.has(p));
    if (id === P.OPTIONAL) return object.properties.filter((p) => object.optional.has(p));
    return [id];
}

module.exports = {
    BacnetError,
    REFUSALS,
    MAX_INSTANCE,
    POINT_TYPES,
    PointObject,
    DeviceObject,
    DEVICE,
    objectKey,
    readProperty,
    expandProperty,
    writeValueOf,
    presentValueOf,
};
