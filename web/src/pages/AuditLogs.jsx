// Change log page (super admins): who changed what and from where, filtered and paged.
import { useEffect, useState } from 'react';
import { App, Button, DatePicker, Flex, Select, Space, Table, Tag, Typography } from 'antd';
import { errorText, get } from '../api/client';
import { ExportButton } from '../components/ExportButton';
import { Timestamp } from '../components/Timestamp';
import { ZoneHint } from '../components/ZoneHint';
import { ACTION_OPTIONS, actionTag, detailText, targetText } from '../lib/audit';
import { AUDIT_PAGE_SIZE_KEY } from '../lib/storage';
import { usePagedList } from '../lib/paging';

const { Text } = Typography;
const EMPTY = { admin_id: undefined, action: undefined, range: null };

// The accounts for the operator filter; entries of deleted accounts stay findable by their rows.
function useAdmins() {
  const [admins, setAdmins] = useState([]);
  useEffect(() => {
    let live = true;
    get('/admins')
      .then((d) => live && setAdmins(Array.isArray(d) ? d : []))
      .catch(() => live && setAdmins([]));
    return () => {
      live = false;
    };
  }, []);
  return admins;
}

export default function AuditLogs() {
  const { message } = App.useApp();
  const admins = useAdmins();
  const [filters, setFilters] = useState(EMPTY);
  const query = {};
  if (filters.admin_id !== undefined) query.admin_id = filters.admin_id;
  if (filters.action) query.action = filters.action;
  if (filters.range) {
    query.start_date = filters.range[0].format('YYYY-MM-DD');
    query.end_date = filters.range[1].format('YYYY-MM-DD');
  }
  const { rows, loading, setPage, pagination } = usePagedList('/audit-logs', query, {
    storageKey: AUDIT_PAGE_SIZE_KEY,
    onError: (err) => message.error(errorText(err, '获取操作日志失败')),
  });

  const setFilter = (key, value) => {
    setFilters((f) => ({ ...f, [key]: value }));
    setPage(1);
  };

  const columns = [
    {
      title: '时间',
      dataIndex: 'created_at',
      width: 190,
      render: (v) => <Timestamp value={v} format="YYYY-MM-DD HH:mm:ss" />,
    },
    {
      title: '操作人',
      dataIndex: 'admin_name',
      width: 190,
      render: (name, r) => (
        <span>
          {name || '-'} <Text type="secondary">#{r.admin_id}</Text>
        </span>
      ),
    },
    {
      title: '操作',
      dataIndex: 'action',
      width: 140,
      render: (a) => {
        const t = actionTag(a);
        return <Tag color={t.color}>{t.label}</Tag>;
      },
    },
    { title: '对象', key: 'target', width: 130, render: (_, r) => targetText(r.target_type, r.target_id) },
    { title: '详情', dataIndex: 'detail', ellipsis: true, render: (d, r) => detailText(r.action, d) },
    { title: '来源 IP', dataIndex: 'client_ip', width: 150, render: (v) => v || '-' },
  ];

  return (
    <Space orientation="vertical" size={16} style={{ width: '100%' }}>
      <Flex justify="space-between" align="center" wrap gap={12}>
        <Space wrap>
          <Select
            placeholder="操作人"
            allowClear
            showSearch={{ optionFilterProp: 'label' }}
            value={filters.admin_id}
            onChange={(v) => setFilter('admin_id', v)}
            options={admins.map((a) => ({ value: a.id, label: `${a.name}（${a.phone}）` }))}
            style={{ width: 200 }}
            aria-label="操作人筛选"
          />
          <Select
            placeholder="操作类型"
            allowClear
            value={filters.action}
            onChange={(v) => setFilter('action', v)}
            options={ACTION_OPTIONS}
            style={{ width: 160 }}
            aria-label="操作类型筛选"
          />
          <DatePicker.RangePicker
            value={filters.range}
            onChange={(v) => setFilter('range', v && v[0] && v[1] ? v : null)}
            placeholder={['开始日期', '结束日期']}
            aria-label="日期范围"
          />
          <Button
            onClick={() => {
              setFilters(EMPTY);
              setPage(1);
            }}
          >
            重置
          </Button>
          <ExportButton path="/audit-logs/export" params={query} fallbackName="audit-logs.csv" testId="export-audit" />
        </Space>
        <ZoneHint />
      </Flex>
      <Table
        rowKey="id"
        columns={columns}
        dataSource={rows}
        loading={loading}
        tableLayout="fixed"
        scroll={{ x: 1000 }}
        pagination={pagination}
      />
    </Space>
  );
}
