# Type information for the nimb_native extension module, for editors and type checkers.
# Kept by hand; tests/python/test_stubs.py checks that it lists exactly what the module
# exports.
from collections.abc import Callable, Mapping, Sequence
from typing import Any, ClassVar, SupportsFloat, SupportsIndex, TypeAlias, final

_Dense: TypeAlias = Sequence[SupportsFloat] | Any  # any 1-D buffer (numpy array, array.array)
_VectorValue: TypeAlias = _Dense | dict[str, SupportsFloat]
_JsonValue: TypeAlias = None | bool | int | float | str | list[Any] | dict[str, Any]
_IndexParam: TypeAlias = (
    InvertIndexParam
    | FlatIndexParam
    | HnswIndexParam
    | IVFIndexParam
    | FtsIndexParam
    | DiskAnnIndexParam
    | VamanaIndexParam
    | HnswRabitqIndexParam
)
_QueryParam: TypeAlias = (
    HnswQueryParam
    | IVFQueryParam
    | FtsQueryParam
    | DiskAnnQueryParam
    | VamanaQueryParam
    | HnswRabitqQueryParam
)

def hello() -> str: ...
def create_and_open(
    path: str,
    schema: CollectionSchema,
    option: CollectionOption | None = None,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> Collection: ...
def open(
    path: str,
    option: CollectionOption | None = ...,
    reload: bool = False,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> Collection: ...
def create_and_open_status(
    path: str,
    schema: CollectionSchema,
    option: CollectionOption | None = None,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> StatusWithCollection: ...
def open_status(
    path: str,
    option: CollectionOption | None = ...,
    reload: bool = False,
    durability_mode: str = "always",
    checkpoint_interval: int = 100,
    max_wal_ops: int | None = None,
    max_wal_bytes: int | None = None,
) -> StatusWithCollection: ...
def destroy(path: str) -> None: ...
def destroy_status(path: str) -> Status: ...
def open_follower(path: str, refresh_interval: float | None = None) -> Follower: ...
def init(**kwargs: Any) -> None: ...
def get_config() -> dict[str, Any]: ...
def require_module(module_name: str, install_hint: str = "") -> None: ...
def set_default_jieba_dict_dir(path: str) -> None: ...
def get_default_jieba_dict_dir() -> str | None: ...
def load_diskann_plugin(path: str = "") -> int: ...
def is_diskann_plugin_loaded() -> bool: ...
def is_libaio_available() -> bool: ...

DISKANN_PLUGIN_OK: int
DISKANN_PLUGIN_UNSUPPORTED_PLATFORM: int
DISKANN_PLUGIN_LIBAIO_MISSING: int
DISKANN_PLUGIN_DLOPEN_FAILED: int

@final
class DataType:
    UNDEFINED: ClassVar[int]
    BINARY: ClassVar[int]
    STRING: ClassVar[int]
    BOOL: ClassVar[int]
    INT32: ClassVar[int]
    INT64: ClassVar[int]
    UINT32: ClassVar[int]
    UINT64: ClassVar[int]
    FLOAT: ClassVar[int]
    DOUBLE: ClassVar[int]
    VECTOR_FP16: ClassVar[int]
    VECTOR_FP32: ClassVar[int]
    VECTOR_FP64: ClassVar[int]
    VECTOR_INT8: ClassVar[int]
    SPARSE_VECTOR_FP16: ClassVar[int]
    SPARSE_VECTOR_FP32: ClassVar[int]
    ARRAY_INT32: ClassVar[int]
    ARRAY_INT64: ClassVar[int]
    ARRAY_UINT32: ClassVar[int]
    ARRAY_UINT64: ClassVar[int]
    ARRAY_FLOAT: ClassVar[int]
    ARRAY_DOUBLE: ClassVar[int]
    ARRAY_STRING: ClassVar[int]
    ARRAY_BOOL: ClassVar[int]

@final
class MetricType:
    UNDEFINED: ClassVar[int]
    L2: ClassVar[int]
    IP: ClassVar[int]
    COSINE: ClassVar[int]
    MIPSL2: ClassVar[int]

@final
class IndexType:
    UNDEFINED: ClassVar[int]
    HNSW: ClassVar[int]
    IVF: ClassVar[int]
    FLAT: ClassVar[int]
    INVERT: ClassVar[int]
    HNSW_RABITQ: ClassVar[int]
    DISKANN: ClassVar[int]
    VAMANA: ClassVar[int]
    FTS: ClassVar[int]

@final
class QuantizeType:
    UNDEFINED: ClassVar[int]
    FP16: ClassVar[int]
    INT8: ClassVar[int]
    INT4: ClassVar[int]
    RABITQ: ClassVar[int]

@final
class LogLevel:
    DEBUG: ClassVar[int]
    INFO: ClassVar[int]
    WARN: ClassVar[int]
    WARNING: ClassVar[int]
    ERROR: ClassVar[int]
    FATAL: ClassVar[int]

@final
class LogType:
    CONSOLE: ClassVar[int]
    FILE: ClassVar[int]

class InvertIndexParam:
    def __init__(
        self, enable_range_optimization: bool = False, enable_extended_wildcard: bool = False
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def enable_range_optimization(self) -> bool: ...
    @property
    def enable_extended_wildcard(self) -> bool: ...

class FlatIndexParam:
    def __init__(self, metric_type: SupportsIndex = 2, quantize_type: SupportsIndex = 0) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...

class HnswIndexParam:
    def __init__(
        self,
        metric_type: SupportsIndex = 2,
        m: SupportsIndex = 50,
        ef_construction: SupportsIndex = 500,
        quantize_type: SupportsIndex = 0,
        use_contiguous_memory: bool = False,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def m(self) -> int: ...
    @property
    def ef_construction(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def use_contiguous_memory(self) -> bool: ...

class IVFIndexParam:
    def __init__(
        self,
        metric_type: SupportsIndex = 2,
        n_list: SupportsIndex = 10,
        n_iters: SupportsIndex = 10,
        use_soar: bool = False,
        quantize_type: SupportsIndex = 0,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def n_list(self) -> int: ...
    @property
    def n_iters(self) -> int: ...
    @property
    def use_soar(self) -> bool: ...
    @property
    def quantize_type(self) -> int: ...

class HnswQueryParam:
    def __init__(
        self,
        ef: SupportsIndex = 300,
        radius: SupportsFloat = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
        extra_params: dict[str, SupportsIndex] | None = None,
    ) -> None: ...
    @property
    def ef(self) -> int: ...
    @property
    def prefetch_offset(self) -> int: ...
    @property
    def prefetch_lines(self) -> int: ...

class IVFQueryParam:
    def __init__(
        self,
        nprobe: SupportsIndex = 10,
        is_using_refiner: bool = False,
        radius: SupportsFloat = 0.0,
        is_linear: bool = False,
    ) -> None: ...
    @property
    def nprobe(self) -> int: ...

class FtsIndexParam:
    def __init__(
        self,
        tokenizer_name: str = "standard",
        filters: list[str] | None = None,
        extra_params: str = "",
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def tokenizer_name(self) -> str: ...
    @property
    def filters(self) -> list[str]: ...
    @property
    def extra_params(self) -> str: ...

class FtsQueryParam:
    def __init__(self, default_operator: str = "") -> None: ...
    @property
    def default_operator(self) -> str: ...

class DiskAnnIndexParam:
    def __init__(
        self,
        metric_type: SupportsIndex = 2,
        max_degree: SupportsIndex = 100,
        list_size: SupportsIndex = 50,
        pq_chunk_num: SupportsIndex = 0,
        quantize_type: SupportsIndex = 0,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def max_degree(self) -> int: ...
    @property
    def list_size(self) -> int: ...
    @property
    def pq_chunk_num(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...

class DiskAnnQueryParam:
    def __init__(self, list_size: SupportsIndex = 300) -> None: ...
    @property
    def list_size(self) -> int: ...

class VamanaIndexParam:
    def __init__(
        self,
        metric_type: SupportsIndex = 2,
        max_degree: SupportsIndex = 64,
        search_list_size: SupportsIndex = 100,
        alpha: SupportsFloat = 1.2,
        saturate_graph: bool = False,
        use_contiguous_memory: bool = False,
        use_id_map: bool = False,
        quantize_type: SupportsIndex = 0,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def alpha(self) -> float: ...
    @property
    def max_degree(self) -> int: ...
    @property
    def use_id_map(self) -> bool: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...
    @property
    def saturate_graph(self) -> bool: ...
    @property
    def search_list_size(self) -> int: ...
    @property
    def use_contiguous_memory(self) -> bool: ...

class VamanaQueryParam:
    def __init__(
        self,
        ef_search: SupportsIndex = 200,
        radius: SupportsFloat = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
        extra_params: dict[str, SupportsIndex] | None = None,
    ) -> None: ...
    @property
    def ef_search(self) -> int: ...

class HnswRabitqIndexParam:
    def __init__(
        self,
        metric_type: SupportsIndex = 2,
        total_bits: SupportsIndex = 7,
        num_clusters: SupportsIndex = 16,
        m: SupportsIndex = 50,
        ef_construction: SupportsIndex = 500,
        sample_count: SupportsIndex = 0,
    ) -> None: ...
    @property
    def type(self) -> int: ...
    @property
    def metric_type(self) -> int: ...
    @property
    def total_bits(self) -> int: ...
    @property
    def num_clusters(self) -> int: ...
    @property
    def m(self) -> int: ...
    @property
    def ef_construction(self) -> int: ...
    @property
    def sample_count(self) -> int: ...
    @property
    def quantize_type(self) -> int: ...

class HnswRabitqQueryParam:
    def __init__(
        self,
        ef: SupportsIndex = 300,
        radius: SupportsFloat = 0.0,
        is_linear: bool = False,
        is_using_refiner: bool = False,
    ) -> None: ...
    @property
    def ef(self) -> int: ...

class Doc:
    def __init__(
        self,
        id: str,
        score: SupportsFloat | None = None,
        vectors: dict[str, _VectorValue] | None = None,
        fields: dict[str, _JsonValue] | None = None,
    ) -> None: ...
    @property
    def id(self) -> str: ...
    @property
    def score(self) -> float | None: ...
    @property
    def fields(self) -> dict[str, Any]: ...
    @property
    def vectors(self) -> dict[str, list[float] | dict[str, float]]: ...
    def field(self, name: str) -> Any: ...
    def vector(self, name: str) -> list[float] | dict[str, float] | None: ...
    def has_field(self, name: str) -> bool: ...
    def has_vector(self, name: str) -> bool: ...
    def field_names(self) -> list[str]: ...
    def vector_names(self) -> list[str]: ...

class FieldSchema:
    def __init__(
        self,
        name: str,
        data_type: SupportsIndex,
        nullable: bool = False,
        index_param: _IndexParam | None = None,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def data_type(self) -> int: ...
    @property
    def nullable(self) -> bool: ...
    @property
    def index_param(self) -> dict[str, Any] | None: ...

class VectorSchema:
    def __init__(
        self,
        name: str,
        data_type: SupportsIndex,
        dimension: SupportsIndex = 0,
        index_param: _IndexParam | None = None,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def data_type(self) -> int: ...
    @property
    def dimension(self) -> int: ...
    @property
    def index_param(self) -> dict[str, Any] | None: ...

class CollectionSchema:
    def __init__(
        self,
        name: str,
        fields: FieldSchema | list[FieldSchema] | None = None,
        vectors: VectorSchema | list[VectorSchema] | None = None,
    ) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def fields(self) -> list[FieldSchema]: ...
    @property
    def vectors(self) -> list[VectorSchema]: ...
    def field(self, name: str) -> FieldSchema | None: ...
    def vector(self, name: str) -> VectorSchema | None: ...

class CollectionOption:
    def __init__(
        self,
        read_only: bool = False,
        enable_mmap: bool = True,
        index_cache_size: int = 0,
        max_doc_id: int = 0,
        segment_num: int = 0,
        latency_mode: bool = False,
    ) -> None: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def enable_mmap(self) -> bool: ...
    @property
    def segment_num(self) -> int: ...

class IndexOption:
    def __init__(self, concurrency: int = 0) -> None: ...
    @property
    def concurrency(self) -> int: ...

class OptimizeOption:
    def __init__(
        self,
        concurrency: int = 0,
        compact_docs: bool = False,
        sort_by_id: bool = False,
        prune_orphan_columns: bool = False,
        rebuild_ann_metadata: bool = True,
        checkpoint: bool = True,
    ) -> None: ...
    @property
    def concurrency(self) -> int: ...
    @property
    def compact_docs(self) -> bool: ...
    @property
    def sort_by_id(self) -> bool: ...
    @property
    def prune_orphan_columns(self) -> bool: ...
    @property
    def rebuild_ann_metadata(self) -> bool: ...
    @property
    def checkpoint(self) -> bool: ...

class AddColumnOption:
    def __init__(self, concurrency: int = 0) -> None: ...
    @property
    def concurrency(self) -> int: ...

class AlterColumnOption:
    def __init__(self, concurrency: int = 0) -> None: ...
    @property
    def concurrency(self) -> int: ...

class CollectionStats:
    def __init__(self) -> None: ...
    @property
    def collection_name(self) -> str: ...
    @property
    def doc_count(self) -> int: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def wal_active_seq(self) -> int: ...
    @property
    def wal_checkpoint_seq(self) -> int: ...
    @property
    def wal_ops_since_checkpoint(self) -> int: ...
    @property
    def wal_bytes_since_checkpoint(self) -> int: ...
    @property
    def indexed_field_count(self) -> int: ...
    @property
    def ivf_index_count(self) -> int: ...
    @property
    def hnsw_index_count(self) -> int: ...
    @property
    def diskann_index_count(self) -> int: ...
    @property
    def ivf_centroid_count(self) -> int: ...
    @property
    def ivf_posting_count(self) -> int: ...
    @property
    def hnsw_graph_node_count(self) -> int: ...
    @property
    def hnsw_graph_edge_count(self) -> int: ...
    @property
    def query_count(self) -> int: ...
    @property
    def fts_query_count(self) -> int: ...
    @property
    def ann_hnsw_query_count(self) -> int: ...
    @property
    def ann_ivf_query_count(self) -> int: ...
    @property
    def ann_linear_query_count(self) -> int: ...
    @property
    def ann_queries_with_filter_count(self) -> int: ...
    @property
    def ann_queries_with_radius_count(self) -> int: ...
    @property
    def ann_queries_with_refiner_count(self) -> int: ...
    @property
    def ann_prefetch_query_count(self) -> int: ...
    @property
    def ann_candidates_scanned_total(self) -> int: ...
    @property
    def ann_candidates_scanned_max(self) -> int: ...
    @property
    def ann_diskann_query_count(self) -> int: ...
    @property
    def ann_recent_window_size(self) -> int: ...
    @property
    def ann_recent_candidates_avg(self) -> int: ...
    @property
    def ann_recent_candidates_max(self) -> int: ...
    @property
    def ann_hnsw_recent_candidates_avg(self) -> int: ...
    @property
    def ann_hnsw_recent_candidates_max(self) -> int: ...
    @property
    def ann_ivf_recent_candidates_avg(self) -> int: ...
    @property
    def ann_ivf_recent_candidates_max(self) -> int: ...
    @property
    def ann_linear_recent_candidates_avg(self) -> int: ...
    @property
    def ann_linear_recent_candidates_max(self) -> int: ...
    @property
    def ann_diskann_recent_candidates_avg(self) -> int: ...
    @property
    def ann_diskann_recent_candidates_max(self) -> int: ...

@final
class StatusCode:
    OK: ClassVar[int]
    NOT_FOUND: ClassVar[int]
    ALREADY_EXISTS: ClassVar[int]
    INVALID_ARGUMENT: ClassVar[int]
    PERMISSION_DENIED: ClassVar[int]
    FAILED_PRECONDITION: ClassVar[int]
    RESOURCE_EXHAUSTED: ClassVar[int]
    UNAVAILABLE: ClassVar[int]
    INTERNAL_ERROR: ClassVar[int]
    INTERNAL: ClassVar[int]
    NOT_SUPPORTED: ClassVar[int]
    UNKNOWN: ClassVar[int]

class Status:
    def __init__(self, code: int = 0, message: str = "") -> None: ...
    @property
    def code(self) -> int: ...
    @property
    def message(self) -> str: ...
    def ok(self) -> bool: ...

@final
class StatusWithCollection:
    @property
    def status(self) -> Status: ...
    @property
    def collection(self) -> Collection | None: ...

@final
class StatusWithDocs:
    @property
    def status(self) -> Status: ...
    @property
    def docs(self) -> list[Doc]: ...

@final
class StatusWithDoc:
    @property
    def status(self) -> Status: ...
    @property
    def doc(self) -> Doc | None: ...

@final
class StatusWithCount:
    @property
    def status(self) -> Status: ...
    @property
    def count(self) -> int: ...

@final
class StatusWithStats:
    @property
    def status(self) -> Status: ...
    @property
    def stats(self) -> CollectionStats | None: ...

@final
class Collection:
    @property
    def path(self) -> str: ...
    @property
    def option(self) -> CollectionOption: ...
    @property
    def schema(self) -> CollectionSchema: ...
    @property
    def stats(self) -> CollectionStats: ...
    def destroy(self) -> None: ...
    def destroy_status(self) -> Status: ...
    def insert(self, docs: Sequence[Doc]) -> Status: ...
    def insert_status(self, docs: Sequence[Doc]) -> Status: ...
    def upsert(self, docs: Sequence[Doc]) -> Status: ...
    def upsert_status(self, docs: Sequence[Doc]) -> Status: ...
    def update(self, docs: Sequence[Doc]) -> Status: ...
    def update_status(self, docs: Sequence[Doc]) -> Status: ...
    # Documents as columns: ids, a 2-D float32 array per vector column (C-contiguous arrays
    # are read in place; other array-likes are converted once) and, optionally, a sequence
    # or 1-D array per field, or a pandas DataFrame or pyarrow Table of fields.
    def insert_arrays(
        self,
        ids: Sequence[str] | Any,
        vectors: Mapping[str, Any],
        fields: Mapping[str, Any] | Any = None,
        *,
        token: str | None = None,
    ) -> Status: ...
    def upsert_arrays(
        self,
        ids: Sequence[str] | Any,
        vectors: Mapping[str, Any],
        fields: Mapping[str, Any] | Any = None,
        *,
        token: str | None = None,
    ) -> Status: ...
    def delete(self, ids: Sequence[str]) -> Status: ...
    def delete_status(self, ids: Sequence[str]) -> Status: ...
    def write_once(self, op: str, items: Sequence[Doc] | Sequence[str], token: str) -> Status: ...
    def fts_stats(self, query: Query) -> dict[str, Any] | None: ...
    def token_applied(self, token: str) -> bool: ...
    def delete_by_filter(self, filter: str) -> None: ...
    def delete_by_filter_status(self, filter: str) -> StatusWithCount: ...
    def get(self, id: str) -> Doc | None: ...
    def get_status(self, id: str) -> StatusWithDoc: ...
    def fetch(
        self,
        ids: Sequence[str],
        *,
        output_fields: Sequence[str] | None = None,
        include_vector: bool = True,
    ) -> dict[str, Doc]: ...
    def count(self) -> int: ...
    def count_status(self) -> StatusWithCount: ...
    def ids(self) -> list[str]: ...
    def flush(self) -> None: ...
    def flush_status(self) -> Status: ...
    def collect_stats(self) -> CollectionStats: ...
    def stats_status(self) -> StatusWithStats: ...
    def query(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        topk: int = 10,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
        reranker: ReRanker | None = None,
    ) -> list[Doc]: ...
    def query_status(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        topk: int = 10,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
        reranker: ReRanker | None = None,
    ) -> StatusWithDocs: ...
    def GroupByQuery(
        self,
        queries: Query | Sequence[Query] | None = None,
        *,
        vectors: Query | Sequence[Query] | None = None,
        group_field: str,
        group_topk: int = 3,
        max_groups: int = 0,
        filter: str | None = None,
        include_vector: bool = False,
        output_fields: Sequence[str] | None = None,
    ) -> dict[str, list[Doc]]: ...
    # Index management.
    def create_index(
        self, field_name: str, index_param: _IndexParam | None, option: IndexOption | None = None
    ) -> None:
        """Creates (persists) an index on a target field/vector column."""
    def create_index_status(
        self, field_name: str, index_param: _IndexParam | None, option: IndexOption | None = None
    ) -> Status: ...
    def drop_index(self, field_name: str) -> None: ...
    def drop_index_status(self, field_name: str) -> Status: ...
    def optimize(self, option: OptimizeOption) -> None: ...
    def optimize_status(self, option: OptimizeOption) -> Status: ...
    def set_index_option(self, option: IndexOption) -> None: ...
    def set_index_option_status(self, option: IndexOption) -> Status: ...
    def add_column(
        self,
        field_schema: FieldSchema | VectorSchema,
        expression: str = "",
        option: AddColumnOption | None = None,
    ) -> None: ...
    def add_column_status(
        self,
        field_schema: FieldSchema | VectorSchema,
        expression: str = "",
        option: AddColumnOption | None = None,
    ) -> Status: ...
    def alter_column(
        self,
        old_name: str,
        new_name: str | None = None,
        field_schema: FieldSchema | VectorSchema | None = None,
        option: AlterColumnOption | None = None,
    ) -> None: ...
    def alter_column_status(
        self,
        old_name: str,
        new_name: str | None = None,
        field_schema: FieldSchema | VectorSchema | None = None,
        option: AlterColumnOption | None = None,
    ) -> Status: ...
    def drop_column(self, field_name: str) -> None: ...
    def drop_column_status(self, field_name: str) -> Status: ...

class Follower(Collection):
    def catch_up(self) -> int: ...
    @property
    def loads(self) -> int: ...
    def destroy(self) -> None: ...
    def destroy_status(self) -> Status: ...
    @property
    def refresh_error(self) -> str | None: ...

class Fts:
    def __init__(self, query_string: str | None = None, match_string: str | None = None) -> None: ...
    @property
    def query_string(self) -> str | None: ...
    @property
    def match_string(self) -> str | None: ...

class Query:
    def __init__(
        self,
        field_name: str,
        id: str | None = None,
        vector: _Dense | None = None,
        sparse_vector: dict[str, SupportsFloat] | None = None,
        param: _QueryParam | None = None,
        fts: Fts | None = None,
        filter: dict[str, _JsonValue] | None = None,
        filter_expr: str | None = None,
    ) -> None: ...
    @property
    def field_name(self) -> str: ...
    @property
    def id(self) -> str | None: ...
    @property
    def vector(self) -> list[float] | None: ...
    @property
    def sparse_vector(self) -> dict[str, float] | None: ...
    @property
    def filter_expr(self) -> str | None: ...
    def has_id(self) -> bool: ...
    def has_vector(self) -> bool: ...
    def has_fts(self) -> bool: ...
    def _validate(self) -> None: ...

class VectorQuery(Query):
    def __init__(
        self, field_name: str, id: str | None = None, vector: _Dense | None = None
    ) -> None: ...

class ReRanker:
    def __init__(self) -> None: ...

class RrfReRanker(ReRanker):
    def __init__(self, rank_constant: SupportsIndex = 60) -> None: ...
    @property
    def rank_constant(self) -> int: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: SupportsIndex = 10,
        *,
        fields: list[str] | None = None,
    ) -> list[Doc]: ...

class WeightedReRanker(ReRanker):
    def __init__(self, weights: Sequence[SupportsFloat] | Any) -> None: ...
    @property
    def weights(self) -> list[float]: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: SupportsIndex = 10,
        *,
        fields: list[str] | None = None,
    ) -> list[Doc]: ...

class CallbackReRanker(ReRanker):
    def __init__(self, callback: Callable[[Any, list[str] | None, int], Any]) -> None: ...
    def rerank(
        self,
        query_results: Sequence[Sequence[Doc]],
        topn: SupportsIndex = 10,
        *,
        fields: list[str] | None = None,
    ) -> Any: ...

DocList: TypeAlias = list[Doc]
