// Alerts page (super admins): each alert sent to each webhook, with its delivery state, paged.
import { App, Flex, Space, Table, Tag, Tooltip, Typography } from 'antd';
import { errorText } from '../api/client';
import { Timestamp } from '../components/Timestamp';
import { ZoneHint } from '../components/ZoneHint';
import { kindTag, statusTag, subjectText } from '../lib/alerts';
import { ALERTS_PAGE_SIZE_KEY } from '../lib/storage';
import { usePagedList } from '../lib/paging';

const { Text } = Typography;
const NO_FILTER = {};

export default function Alerts() {
  const { message } = App.useApp();
  const { rows, loading, pagination } = usePagedList('/alerts', NO_FILTER, {
    storageKey: ALERTS_PAGE_SIZE_KEY,
    onError: (err) => message.error(errorText(err, '获取告警记录失败')),
  });

  const columns = [
    {
      title: '时间',
      dataIndex: 'created_at',
      width: 180,
      render: (v) => <Timestamp value={v} format="YYYY-MM-DD HH:mm:ss" />,
    },
    {
      title: '类型',
      dataIndex: 'kind',
      width: 110,
      render: (k) => {
        const t = kindTag(k);
        return <Tag color={t.color}>{t.label}</Tag>;
      },
    },
    {
      title: '指纹 / 反馈',
      dataIndex: 'subject',
      ellipsis: { showTitle: false },
      render: (s, r) => (
        <Tooltip title={s} placement="topLeft">
          <Text code={r.kind !== 'bug_feedback'}>{subjectText(r.kind, s)}</Text>
        </Tooltip>
      ),
    },
    { title: 'Webhook', dataIndex: 'webhook', width: 200, ellipsis: true },
    { title: '尝试次数', dataIndex: 'attempts', width: 90, align: 'right' },
    {
      title: '状态',
      dataIndex: 'status',
      width: 100,
      render: (s) => {
        const t = statusTag(s);
        return <Tag color={t.color}>{t.label}</Tag>;
      },
    },
    {
      title: '最后错误',
      dataIndex: 'last_error',
      ellipsis: { showTitle: false },
      render: (e) =>
        e ? (
          <Tooltip title={e} placement="topLeft">
            <Text type="danger">{e}</Text>
          </Tooltip>
        ) : (
          '-'
        ),
    },
    {
      title: '更新时间',
      dataIndex: 'updated_at',
      width: 180,
      render: (v) => <Timestamp value={v} format="YYYY-MM-DD HH:mm:ss" />,
    },
  ];

  return (
    <Space orientation="vertical" size={16} style={{ width: '100%' }}>
      <Flex justify="space-between" align="center" wrap gap={12}>
        <Text type="secondary">每条告警发往每个 Webhook 各占一行；失败的发送按退避间隔重试，达到次数上限后放弃。</Text>
        <ZoneHint />
      </Flex>
      <Table
        rowKey="id"
        columns={columns}
        dataSource={rows}
        loading={loading}
        tableLayout="fixed"
        scroll={{ x: 1200 }}
        pagination={pagination}
      />
    </Space>
  );
}
