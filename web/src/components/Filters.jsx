// Version and audience selectors shared by the overview and gameplay pages.
import { useEffect, useState } from 'react';
import { Select } from 'antd';
import { get } from '../api/client';

export const SOURCE_OPTIONS = [
  { value: 'player', label: '真实玩家' },
  { value: 'all', label: '含测试数据' },
];

export function useVersions() {
  const [versions, setVersions] = useState([]);
  useEffect(() => {
    let live = true;
    get('/dashboard/versions')
      .then((d) => live && setVersions(Array.isArray(d) ? d : []))
      .catch(() => live && setVersions([]));
    return () => {
      live = false;
    };
  }, []);
  return versions;
}

export function VersionSelect({ value, onChange }) {
  const versions = useVersions();
  return (
    <Select
      value={value}
      onChange={onChange}
      style={{ width: 140 }}
      aria-label="版本"
      options={[{ value: '', label: '全部版本' }, ...versions.map((v) => ({ value: v, label: v }))]}
    />
  );
}

export function SourceSelect({ value, onChange }) {
  return (
    <Select value={value} onChange={onChange} style={{ width: 120 }} aria-label="数据来源" options={SOURCE_OPTIONS} />
  );
}
