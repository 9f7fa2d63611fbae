// The pagination of the paged lists: total text, size changer, the size remembered, page 1 on a new size.
export function listPagination({ page, pageSize, total, storageKey, setPage, setPageSize }) {
  return {
    current: page,
    pageSize,
    total,
    showSizeChanger: true,
    showTotal: (n) => `共 ${n} 条`,
    onChange: (p, size) => {
      localStorage.setItem(storageKey, String(size));
      setPage(size !== pageSize ? 1 : p);
      setPageSize(size);
    },
  };
}
