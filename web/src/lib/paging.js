// The paged lists: one page of a server list with its filters, and the table's pagination.
import { useEffect, useRef, useState } from 'react';
import { get } from '../api/client';

function storedPageSize(storageKey) {
  const n = Number(localStorage.getItem(storageKey));
  return Number.isInteger(n) && n > 0 ? n : 20;
}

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

// Page `page` of the list at `path` filtered by `query`, read again when either changes or
// `reload` does; the page size is remembered under `storageKey`. A failed read shows an empty
// list and goes to `onError`.
export function usePagedList(path, query, { storageKey, reload, onError }) {
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(() => storedPageSize(storageKey));
  const [rows, setRows] = useState([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(false);
  const errorRef = useRef(onError);
  errorRef.current = onError;
  // The query by value: pages build it afresh on every render.
  const queryKey = JSON.stringify(query);

  useEffect(() => {
    let live = true;
    setLoading(true);
    get(path, { page, page_size: pageSize, ...JSON.parse(queryKey) })
      .then((d) => {
        if (!live) return;
        setRows(Array.isArray(d && d.list) ? d.list : []);
        setTotal(Number(d && d.total) || 0);
      })
      .catch((err) => {
        if (!live) return;
        setRows([]);
        setTotal(0);
        if (errorRef.current) errorRef.current(err);
      })
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [path, queryKey, page, pageSize, reload]);

  return {
    rows,
    loading,
    setPage,
    pagination: listPagination({ page, pageSize, total, storageKey, setPage, setPageSize }),
  };
}
