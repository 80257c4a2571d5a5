# Type stubs of the native module `_lowlevel`, installed beside it as the
# stub-only package `_lowlevel-stubs`. What is written here is what the
# methods accept (keywords everywhere except the five branching builders and
# execute_arrow's data, no defaults on float_round), also where the module's
# own text signatures show otherwise: docs/api.md lists those places, in its
# last section, and describes every call.
from collections.abc import Sequence
from datetime import datetime, timedelta
from typing import ClassVar, Literal, Protocol, SupportsFloat, SupportsIndex, TypeAlias, TypedDict, TypeVar, final, overload

__all__ = ["Program", "NullDemand", "ExternalObject", "UnitaryDemand", "MatrixProcedure", "MatrixRow", "float_round"]

# A procedure index: an int (or any object with __index__) from 0 to 2**64 - 1.
_Index: TypeAlias = SupportsIndex
# Anything float() takes that is not a string: floats, ints, bools, objects
# with __float__ or __index__.
_Float: TypeAlias = SupportsFloat | SupportsIndex
# An attribute value: a number, a string, a duration, a naive datetime, or a
# reference to an external object, given as an ExternalObject or as a
# (name, id) tuple. None is not a value.
_TypedValue: TypeAlias = float | str | timedelta | datetime | ExternalObject | tuple[str, SupportsIndex]
# What UnitaryDemand.attr gives back: references come back as ExternalObject.
_AttrValue: TypeAlias = float | str | timedelta | datetime | ExternalObject
_RoundingMethod: TypeAlias = Literal["UP", "DOWN", "HALF-UP"]
# What from_bytes reads: any object of the buffer protocol.
_Buffer: TypeAlias = bytes | bytearray | memoryview

# A table as Program.execute_arrow takes it: an object of the Arrow PyCapsule
# interface (pyarrow, polars, pandas, DuckDB, ...).
class _ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

class _ArrowArrayExportable(Protocol):
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...

_T = TypeVar("_T")
# The dict parameters must be real dicts, and dict is invariant: the second
# overload of each lets a dict[str, int] (or any narrower dict) through.
_FloatT = TypeVar("_FloatT", bound=_Float)
_TypedValueT = TypeVar("_TypedValueT", bound=_TypedValue)

# The word for a procedure's kind, in explanations and lint findings.
_Kind: TypeAlias = Literal["constant", "undefined", "attribute", "variable", "round", "ceil", "floor", "setenv",
                           "setfallback", "branch", "backtracking_branch", "formula", "identity", "matrix"]

# Program.explain: one step per procedure run. Every step has the keys of
# _StepKeys; the others depend on its kind (docs/api.md lists them).
class _StepKeys(TypedDict):
    index: int
    kind: _Kind
    level: int
    result: float | None
    reason: str | None
    steps: list[_Step]

# The keys a step has by its kind.
class _StepDetails(TypedDict, total=False):
    attribute: str
    value: float | str | None
    variable: str
    source: Literal["environment", "default"]
    digits: int
    method: _RoundingMethod
    set: dict[str, float]
    branches: int
    ran: int | None
    abandoned: list[int]
    formula: str
    read: dict[str, float | None]
    rows: int
    row: int | None
    variables: dict[str, float]
    defaults: dict[str, float]
    literal: float

class _Step(_StepKeys, _StepDetails, total=False):
    omitted: int
    truncated: bool

# Program.compare: a step less what reports its outcome or layout; a
# constant keeps its result, an undefined step its reason.
class _SignatureKeys(TypedDict):
    index: int
    kind: Literal["constant", "undefined", "attribute", "variable", "round", "ceil", "floor", "setenv",
                  "setfallback", "branch", "backtracking_branch", "formula", "identity", "matrix"]

class _Signature(_SignatureKeys, _StepDetails, total=False):
    result: float
    reason: str

class _Cause(TypedDict):
    old: _Signature | None
    new: _Signature | None
    demands: int
    changed: int
    gained: int
    lost: int
    delta_min: float | None
    delta_max: float | None
    delta_mean: float | None
    first: int

class _Comparison(TypedDict):
    demands: int
    unchanged: int
    changed: int
    gained: int
    lost: int
    causes: list[_Cause]

# Program.coverage: per procedure, the keys of _UseKeys; branching
# procedures add branches, ran and none (backtracking ones abandoned),
# matrices rows, row and none.
class _UseKeys(TypedDict):
    kind: Literal["constant", "undefined", "attribute", "variable", "round", "ceil", "floor", "setenv",
                  "setfallback", "branch", "backtracking_branch", "formula", "identity", "matrix"]
    runs: int
    undefined: int

class _Use(_UseKeys, total=False):
    branches: int
    ran: list[int]
    abandoned: list[int]
    rows: int
    row: list[int]
    none: int

class _Coverage(TypedDict):
    demands: int
    priced: int
    procedures: dict[int, _Use]

class _Explanation(TypedDict):
    price: float | None
    reason: str | None
    step: _Step | None
    omitted_steps: int

# Program.lint: one finding on a procedure, or on one of its rows or branches.
class _Finding(TypedDict):
    index: int
    kind: _Kind
    position: int | None
    finding: Literal["unreachable", "row_never_holds", "row_shadowed", "branch_never_holds", "branch_shadowed"]
    by: int | None
    message: str

@final
class Program:
    def __new__(cls, capacity: _Index | None = None) -> Program: ...
    @property
    def procedure_index(self) -> int: ...
    def copy(self) -> Program: ...
    def add_identity_procedure(self, index: _Index, proc: _Index) -> None: ...
    def add_undefined_procedure(self, index: _Index, title: str | None = None) -> None: ...
    def add_constant_procedure(self, index: _Index, value: _Float) -> None: ...
    def add_getattr_procedure(self, index: _Index, attr: str) -> None: ...
    def add_varname_procedure(self, index: _Index, varname: str, default: _Float) -> None: ...
    def add_formula_procedure(self, index: _Index, code: str, procedures: Sequence[_Index]) -> None: ...
    def add_ceil_procedure(self, index: _Index, proc: _Index) -> None: ...
    def add_floor_procedure(self, index: _Index, proc: _Index) -> None: ...
    def add_round_procedure(self, index: _Index, digits: SupportsIndex, method: _RoundingMethod, proc: _Index) -> None: ...
    @overload
    def add_setenv_procedure(self, index: _Index, environment: dict[str, _Float], proc: _Index) -> None: ...
    @overload
    def add_setenv_procedure(self, index: _Index, environment: dict[str, _FloatT], proc: _Index) -> None: ...
    @overload
    def add_setfallback_procedure(self, index: _Index, environment: dict[str, _Float], proc: _Index) -> None: ...
    @overload
    def add_setfallback_procedure(self, index: _Index, environment: dict[str, _FloatT], proc: _Index) -> None: ...
    # The branching builders take their four arguments by position only. A
    # branch is a real tuple (a list is refused) ending with the procedure to
    # run; None stands for an absent bound.
    def add_branching_procedure_with_validity_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[datetime | None, datetime | None, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None: ...
    def add_branching_procedure_with_execution_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[datetime | None, datetime | None, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None: ...
    def add_branching_procedure_with_quantity_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[_Float | None, _Float | None, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None: ...
    def add_branching_procedure_with_match_attr_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[str, _TypedValue, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None: ...
    def add_branching_procedure_with_attr_in_range_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[str, _TypedValue | None, _TypedValue | None, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None: ...
    def add_matrix_procedure(self, index: _Index, matrix: MatrixProcedure) -> None: ...
    # `undefined` is handed back, as the very same object, for every demand
    # the program cannot price.
    def execute(self, demand: UnitaryDemand, undefined: _T) -> float | _T: ...
    def execute_many(self, demands: Sequence[UnitaryDemand], undefined: _T) -> list[float | _T]: ...
    # The column types docs/api.md lists: numbers (booleans, integers, floats,
    # and decimals of 32 to 256 bits at any precision and scale, each read as
    # the double nearest to its exact value, as float(Decimal(...)) gives it),
    # strings, dates and timestamps, durations, references.
    @overload
    def execute_arrow(
        self,
        data: _ArrowStreamExportable | _ArrowArrayExportable,
        /,
        *,
        date: str = "date",
        quantity: str = "quantity",
        start_date: str = "start_date",
        reasons: Literal[False] = False,
    ) -> _PriceColumn: ...
    @overload
    def execute_arrow(
        self,
        data: _ArrowStreamExportable | _ArrowArrayExportable,
        /,
        *,
        date: str = "date",
        quantity: str = "quantity",
        start_date: str = "start_date",
        reasons: Literal[True],
    ) -> tuple[_PriceColumn, _ReasonColumn]: ...

    # Prices as the consumer reads: batches of the columns named in `keep`,
    # `price` and, with reasons=True, `reason`. A sequence of names; a lone
    # str is refused.
    def execute_arrow_stream(
        self,
        data: _ArrowStreamExportable | _ArrowArrayExportable,
        /,
        *,
        date: str = "date",
        quantity: str = "quantity",
        start_date: str = "start_date",
        reasons: bool = False,
        keep: Sequence[str] = (),
    ) -> _PriceStream: ...

    def explain(self, demand: UnitaryDemand) -> _Explanation: ...
    def coverage(
        self,
        data: _ArrowStreamExportable | _ArrowArrayExportable | Sequence[UnitaryDemand],
        /,
        *,
        date: str = "date",
        quantity: str = "quantity",
        start_date: str = "start_date",
    ) -> _Coverage: ...
    def lint(self) -> list[_Finding]: ...
    # self is the version in force, other the candidate.
    def compare(
        self,
        other: Program,
        data: _ArrowStreamExportable | _ArrowArrayExportable | Sequence[UnitaryDemand],
        /,
        *,
        date: str = "date",
        quantity: str = "quantity",
        start_date: str = "start_date",
    ) -> _Comparison: ...

    # The saved form of docs/format.md; pickling and copy.copy/copy.deepcopy
    # work as for every class of the module.
    def to_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: _Buffer) -> Program: ...
    def __copy__(self) -> Program: ...
    def __deepcopy__(self, memo: dict[int, object] | None = None) -> Program: ...

# The result of Program.execute_arrow, varnel.PriceColumn at run time; the
# module gives it no name and it cannot be called. It also offers the buffer
# protocol (read-only float64, NaN where there is no price).
@final
class _PriceColumn:
    def __len__(self) -> int: ...
    @property
    def null_count(self) -> int: ...
    def to_list(self, undefined: _T) -> list[float | _T]: ...
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...

# Why each row has no price, from Program.execute_arrow(..., reasons=True);
# varnel.ReasonColumn at run time, unnamed in the module and not callable.
# Exported as a dictionary-encoded string array, null where there is a price.
@final
class _ReasonColumn:
    def __len__(self) -> int: ...
    @property
    def null_count(self) -> int: ...
    def to_list(self) -> list[str | None]: ...
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...

# The result of Program.execute_arrow_stream, varnel.PriceStream at run
# time; unnamed in the module and not callable. Its stream is handed out
# once (a second __arrow_c_stream__ raises ValueError); __arrow_c_schema__
# describes its batches at any time.
@final
class _PriceStream:
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def __arrow_c_schema__(self) -> object: ...

@final
class NullDemand:
    def __new__(cls) -> NullDemand: ...

@final
class ExternalObject:
    def __new__(cls, name: str, id: SupportsIndex) -> ExternalObject: ...
    @classmethod
    def from_tuple(cls, ob: tuple[str, SupportsIndex]) -> ExternalObject: ...
    @classmethod
    def from_reference_string(cls, ob: str) -> ExternalObject: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    # Equal by name and id, but neither ordered nor hashable. The class has
    # __lt__, __le__, __gt__ and __ge__, which always raise TypeError; they
    # are left out here so that type checkers reject `a < b`.
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class UnitaryDemand:
    @overload
    def __new__(cls, date: datetime, quantity: _Float, start_date: datetime, attrs: dict[str, _TypedValue]) -> UnitaryDemand: ...
    @overload
    def __new__(cls, date: datetime, quantity: _Float, start_date: datetime, attrs: dict[str, _TypedValueT]) -> UnitaryDemand: ...
    @classmethod
    def default(cls) -> UnitaryDemand: ...
    @property
    def date(self) -> datetime: ...
    def attr(self, attr: str) -> _AttrValue | None: ...
    def replace_attr(self, attr: str, value: _TypedValue) -> UnitaryDemand: ...

@final
class MatrixProcedure:
    def __new__(cls) -> MatrixProcedure: ...
    # A string is a formula (no #n or $n references); a number is the price.
    def add_row(self, row: MatrixRow, code: str | _Float) -> None: ...

@final
class MatrixRow:
    def __new__(cls) -> MatrixRow: ...
    def add_condition_demand_date_in_range(self, start: datetime, end: datetime) -> None: ...
    def add_condition_demand_date_is(self, date: datetime) -> None: ...
    def add_condition_start_date_in_range(self, start: datetime, end: datetime) -> None: ...
    def add_condition_start_date_is(self, date: datetime) -> None: ...
    def add_condition_quantity_in_range(self, min: _Float, max: _Float) -> None: ...
    def add_condition_quantity_is(self, quantity: _Float) -> None: ...
    def add_condition_attr_in_range(self, attr: str, lower: _TypedValue, upper: _TypedValue) -> None: ...
    def add_condition_attr_is(self, attr: str, value: _TypedValue) -> None: ...
    def add_variable(self, variable: str, value: _Float) -> None: ...
    def add_default(self, variable: str, value: _Float) -> None: ...

# All three arguments are required, although the text signature shows defaults.
def float_round(value: _Float, precision_digits: SupportsIndex, rounding_method: _RoundingMethod) -> float: ...
